// Libraries that only some modules need: libxml2 (the xar reader's table of
// contents) and libcrypto (the xar reader's checksums, the mtree writer's
// digests). They are loaded with dlopen the first time one of those modules
// needs them, not linked: binding them at start (both are built with
// immediate binding) cost every run of the programs about 2 ms, more than a
// small listing takes otherwise.
//
// Each call returns the table of the library's functions, loaded once per
// process (the first call does the loading; later calls, from any thread,
// return the same table), or null when the library or one of its functions
// cannot be found; the matching *_error call then says why, in a text fit
// for archive_set_error. The tables live until the process ends.
#ifndef CORVEX_CORE_ARCHIVE_OPTIONAL_LIBS_H
#define CORVEX_CORE_ARCHIVE_OPTIONAL_LIBS_H

#define OPENSSL_SUPPRESS_DEPRECATED 1
#include <libxml/xmlreader.h>
#include <openssl/evp.h>
#include <openssl/md5.h>
#include <openssl/ripemd.h>
#include <openssl/sha.h>

struct archive_xml_api {
  decltype(&xmlReaderForIO) ReaderForIO;
  decltype(&xmlFreeTextReader) FreeTextReader;
  decltype(&xmlTextReaderSetErrorHandler) TextReaderSetErrorHandler;
  decltype(&xmlTextReaderRead) TextReaderRead;
  decltype(&xmlTextReaderNodeType) TextReaderNodeType;
  decltype(&xmlTextReaderConstLocalName) TextReaderConstLocalName;
  decltype(&xmlTextReaderConstValue) TextReaderConstValue;
  decltype(&xmlTextReaderIsEmptyElement) TextReaderIsEmptyElement;
  decltype(&xmlTextReaderMoveToFirstAttribute) TextReaderMoveToFirstAttribute;
  decltype(&xmlTextReaderMoveToNextAttribute) TextReaderMoveToNextAttribute;
  decltype(&xmlSetGenericErrorFunc) SetGenericErrorFunc;
  decltype(&__xmlGenericError) GenericError;                // the handler's slot
  decltype(&__xmlGenericErrorContext) GenericErrorContext;  // its context's slot
};

struct archive_crypto_api {
  decltype(&EVP_MD_CTX_new) MD_CTX_new;
  decltype(&EVP_MD_CTX_free) MD_CTX_free;
  decltype(&EVP_md5) md5;
  decltype(&EVP_sha1) sha1;
  decltype(&EVP_DigestInit_ex) DigestInit_ex;
  decltype(&EVP_DigestUpdate) DigestUpdate;
  decltype(&EVP_DigestFinal_ex) DigestFinal_ex;
  decltype(&MD5_Init) MD5Init;
  decltype(&MD5_Update) MD5Update;
  decltype(&MD5_Final) MD5Final;
  decltype(&RIPEMD160_Init) RIPEMD160Init;
  decltype(&RIPEMD160_Update) RIPEMD160Update;
  decltype(&RIPEMD160_Final) RIPEMD160Final;
  decltype(&SHA1_Init) SHA1Init;
  decltype(&SHA1_Update) SHA1Update;
  decltype(&SHA1_Final) SHA1Final;
  decltype(&SHA256_Init) SHA256Init;
  decltype(&SHA256_Update) SHA256Update;
  decltype(&SHA256_Final) SHA256Final;
  decltype(&SHA384_Init) SHA384Init;
  decltype(&SHA384_Update) SHA384Update;
  decltype(&SHA384_Final) SHA384Final;
  decltype(&SHA512_Init) SHA512Init;
  decltype(&SHA512_Update) SHA512Update;
  decltype(&SHA512_Final) SHA512Final;
};

const archive_xml_api *__archive_xml_api();
const archive_crypto_api *__archive_crypto_api();
// Why the table is missing ("libxml2.so.2: cannot open shared object ...").
const char *__archive_xml_api_error();
const char *__archive_crypto_api_error();

#endif
