// Libraries loaded on first use. See archive_optional_libs.h.
#include "core/archive_optional_libs.h"

#include <dlfcn.h>

#include <string>

#ifndef CORVEX_LIBXML2_SONAME
// Finds libxml2 and libcrypto at run time and hands out tables of pointers to their functions. The
// first accessor call for a library runs load() while a function-local static is initialised: a
// Resolver opens the library, and a binding lambda fills the table slot by slot. Table, success
// flag and error text then stay fixed, so a failed load is not tried again in the same process.
// Callers get a table only when each listed symbol was found; otherwise they get null and can ask
// for the error text.
#define CORVEX_LIBXML2_SONAME "libxml2.so.2"
#endif
#ifndef CORVEX_LIBCRYPTO_SONAME
#define CORVEX_LIBCRYPTO_SONAME "libcrypto.so.3"
#endif

namespace {

// One library's table, filled once by load().
template <typename Table>
struct Loaded {
  Table table{};
  bool ok = false;
  std::string error;
};

// Opens `soname` and resolves each (slot, name) pair; the handle is kept
// for the life of the process.
class Resolver {
 public:
  // Keeps a reference to `error`, so that string must outlive the Resolver; load() passes the one
  // inside its result.
  explicit Resolver(const char *soname, std::string &error) : soname_(soname), error_(error) {
    // RTLD_NOW makes unresolved symbols fail here instead of at some later call; RTLD_LOCAL keeps
    // the library's names from serving objects loaded afterwards.
    handle_ = dlopen(soname, RTLD_NOW | RTLD_LOCAL);
    if (handle_ == nullptr) {
      const char *why = dlerror();
      fail(why != nullptr ? why : "");
    }
  }
  // `Fn` comes from the slot, so the cast takes the signature declared in the table; nothing
  // checks that `name` belongs to that signature.
  template <typename Fn>
  void operator()(Fn &slot, const char *name) {
    // On Linux a null handle equals RTLD_DEFAULT, so without this return dlsym would search the
    // symbols already loaded.
    if (handle_ == nullptr) return;
    void *symbol = dlsym(handle_, name);
    if (symbol == nullptr) {
      fail(std::string(soname_) + " has no " + name);
      return;
    }
    slot = reinterpret_cast<Fn>(symbol);
  }
  bool ok() const { return handle_ != nullptr && error_.empty(); }

 private:
  void fail(std::string why) {
    // Only the first failure is kept; later missing symbols do not overwrite it.
    if (error_.empty()) error_ = why.empty() ? std::string(soname_) + " could not be loaded" : why;
  }
  const char *soname_;
  std::string &error_;
  void *handle_ = nullptr;
};

// Loads `soname` and has `bind` fill the table through a Resolver.
template <typename Table, typename Bind>
Loaded<Table> load(const char *soname, Bind bind) {
  Loaded<Table> l;
  Resolver r(soname, l.error);
  bind(r, l.table);
  // Must follow bind, because a missing symbol sets the error during binding.
  l.ok = r.ok();
  return l;
}

const Loaded<archive_xml_api> &xml() {
  // The language runs this initialiser once, and threads arriving meanwhile wait for it.
  static const Loaded<archive_xml_api> loaded = load<archive_xml_api>(
      CORVEX_LIBXML2_SONAME, [](Resolver &r, archive_xml_api &t) {
    r(t.ReaderForIO, "xmlReaderForIO");
    r(t.FreeTextReader, "xmlFreeTextReader");
    r(t.TextReaderSetErrorHandler, "xmlTextReaderSetErrorHandler");
    r(t.TextReaderRead, "xmlTextReaderRead");
    r(t.TextReaderNodeType, "xmlTextReaderNodeType");
    r(t.TextReaderConstLocalName, "xmlTextReaderConstLocalName");
    r(t.TextReaderConstValue, "xmlTextReaderConstValue");
    r(t.TextReaderIsEmptyElement, "xmlTextReaderIsEmptyElement");
    r(t.TextReaderMoveToFirstAttribute, "xmlTextReaderMoveToFirstAttribute");
    r(t.TextReaderMoveToNextAttribute, "xmlTextReaderMoveToNextAttribute");
    r(t.SetGenericErrorFunc, "xmlSetGenericErrorFunc");
    r(t.GenericError, "__xmlGenericError");
    r(t.GenericErrorContext, "__xmlGenericErrorContext");
  });
  return loaded;
}

const Loaded<archive_crypto_api> &crypto() {
  static const Loaded<archive_crypto_api> loaded = load<archive_crypto_api>(
      CORVEX_LIBCRYPTO_SONAME, [](Resolver &r, archive_crypto_api &t) {
    r(t.MD_CTX_new, "EVP_MD_CTX_new");
    r(t.MD_CTX_free, "EVP_MD_CTX_free");
    r(t.md5, "EVP_md5");
    r(t.sha1, "EVP_sha1");
    r(t.DigestInit_ex, "EVP_DigestInit_ex");
    r(t.DigestUpdate, "EVP_DigestUpdate");
    r(t.DigestFinal_ex, "EVP_DigestFinal_ex");
    r(t.MD5Init, "MD5_Init");
    r(t.MD5Update, "MD5_Update");
    r(t.MD5Final, "MD5_Final");
    r(t.RIPEMD160Init, "RIPEMD160_Init");
    r(t.RIPEMD160Update, "RIPEMD160_Update");
    r(t.RIPEMD160Final, "RIPEMD160_Final");
    r(t.SHA1Init, "SHA1_Init");
    r(t.SHA1Update, "SHA1_Update");
    r(t.SHA1Final, "SHA1_Final");
    r(t.SHA256Init, "SHA256_Init");
    r(t.SHA256Update, "SHA256_Update");
    r(t.SHA256Final, "SHA256_Final");
    r(t.SHA384Init, "SHA384_Init");
    r(t.SHA384Update, "SHA384_Update");
    r(t.SHA384Final, "SHA384_Final");
    r(t.SHA512Init, "SHA512_Init");
    r(t.SHA512Update, "SHA512_Update");
    r(t.SHA512Final, "SHA512_Final");
  });
  return loaded;
}

}  // namespace

const archive_xml_api *__archive_xml_api() { return xml().ok ? &xml().table : nullptr; }
const archive_crypto_api *__archive_crypto_api() {
  return crypto().ok ? &crypto().table : nullptr;
}
// Triggers the load too if nothing has yet; the text is empty after a success.
const char *__archive_xml_api_error() { return xml().error.c_str(); }
const char *__archive_crypto_api_error() { return crypto().error.c_str(); }
