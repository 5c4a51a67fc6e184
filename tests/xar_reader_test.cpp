// Xar reader and its TOC machine. Archives are built here: a 28-byte header,
// the zlib-compressed TOC and a heap of member data encoded in each way the
// reader knows.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <bzlib.h>
#include <lzma.h>
#include <zlib.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "archive.h"
#include "archive_entry.h"
#include "read/formats/xar_private.h"

#include "writer_test_support.h"

namespace {

using namespace std::literals;
using namespace corvex_xar;

// ---- Building archives. ----

std::string zlib_bytes(std::string_view in) {
  // compressBound gives the worst-case size, so a single compress2 call has enough room. The call
  // then overwrites out_len with the length it really wrote, and the resize below relies on that.
  uLongf out_len = compressBound(in.size());
  std::string out(out_len, '\0');
  EXPECT_EQ(compress2(reinterpret_cast<Bytef *>(out.data()), &out_len,
                      reinterpret_cast<const Bytef *>(in.data()), in.size(), 9),
            Z_OK);
  out.resize(out_len);
  return out;
}

// Works like zlib_bytes, but the bound is computed by hand: bzip2 asks for room for the input plus
// one percent plus 600 bytes. The input is copied because the library takes its source through a
// non-const pointer.
std::string bzip2_bytes(std::string_view in) {
  unsigned out_len = static_cast<unsigned>(in.size() + in.size() / 100 + 600);
  std::string out(out_len, '\0');
  std::string src(in);
  EXPECT_EQ(BZ2_bzBuffToBuffCompress(out.data(), &out_len, src.data(),
                                     static_cast<unsigned>(src.size()), 9, 0, 0),
            BZ_OK);
  out.resize(out_len);
  return out;
}

// Makes an .xz stream with a CRC64 check when `xz` is set, and otherwise the older .lzma form;
// both use preset 6.
std::string lzma_bytes(std::string_view in, bool xz) {
  lzma_stream s = LZMA_STREAM_INIT;
  if (xz) {
    EXPECT_EQ(lzma_easy_encoder(&s, 6, LZMA_CHECK_CRC64), LZMA_OK);
  } else {
    lzma_options_lzma opt;
    lzma_lzma_preset(&opt, 6);
    EXPECT_EQ(lzma_alone_encoder(&s, &opt), LZMA_OK);
  }
  // The whole input goes through one lzma_code call, so the output must fit at once. The 1024
  // spare bytes cover the container and data that does not shrink; with too little room the call
  // would not return LZMA_STREAM_END.
  std::string out(in.size() + 1024, '\0');
  s.next_in = reinterpret_cast<const uint8_t *>(in.data());
  s.avail_in = in.size();
  s.next_out = reinterpret_cast<uint8_t *>(out.data());
  s.avail_out = out.size();
  EXPECT_EQ(lzma_code(&s, LZMA_FINISH), LZMA_STREAM_END);
  // avail_out is the space left unused, so subtracting it from the buffer size leaves the bytes
  // written.
  out.resize(out.size() - s.avail_out);
  lzma_end(&s);
  return out;
}

// Returns the raw digest, 20 bytes for SHA-1 and 16 for MD5. Any algorithm other than kSumSha1
// gives MD5, so callers must rule out kSumNone themselves, as make_xar does.
std::string digest(std::string_view in, int alg) {
  const EVP_MD *md = alg == kSumSha1 ? EVP_sha1() : EVP_md5();
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned len = 0;
  EVP_Digest(in.data(), in.size(), out, &len, md, nullptr);
  return std::string(reinterpret_cast<char *>(out), len);
}

std::string hex(std::string_view bytes) {
  std::string out;
  char buf[3];
  // The unsigned loop variable matters: a byte 0x80 held in a signed char would widen to ffffff80,
  // and the three-byte buffer would keep only "ff".
  for (unsigned char c : bytes) {
    std::snprintf(buf, sizeof buf, "%02x", c);
    out += buf;
  }
  return out;
}

// Appends the low `width` bytes of `v`, most significant first: put_be(out, 28, 2) adds 00 1c.
// Higher bits are dropped, and `width` must not exceed 8.
void put_be(std::string &out, uint64_t v, int width) {
  for (int i = width - 1; i >= 0; --i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}

// The strings written into the TOC's encoding elements. The gzip style goes with what zlib_bytes
// makes, a zlib stream. An unlisted encoding is labelled as plain octets, matching encode, which
// returns such data unchanged.
const char *style_of(int encoding) {
  switch (encoding) {
    case kEncodingZlib: return "application/x-gzip";
    case kEncodingBzip2: return "application/x-bzip2";
    case kEncodingLzma: return "application/x-lzma";
    case kEncodingXz: return "application/x-xz";
    default: return "application/octet-stream";
  }
}

std::string encode(std::string_view plain, int encoding) {
  switch (encoding) {
    case kEncodingZlib: return zlib_bytes(plain);
    case kEncodingBzip2: return bzip2_bytes(plain);
    case kEncodingLzma: return lzma_bytes(plain, false);
    case kEncodingXz: return lzma_bytes(plain, true);
    default: return std::string(plain);
  }
}

// The heap under construction. With a TOC checksum algorithm the first
// bytes are reserved for the digest of the compressed TOC.
struct Heap {
  int toc_alg;
  std::string bytes;
  explicit Heap(int alg = kSumNone) : toc_alg(alg) {
    // The reserved space counts as part of the heap, so with SHA-1 the first member added gets
    // offset 20 and with MD5 offset 16. make_xar later writes the digest over these zero bytes.
    if (alg != kSumNone) bytes.assign(alg == kSumSha1 ? 20 : 16, '\0');
  }
  // Appends `plain` encoded; returns the <data> (or ea body) element text.
  std::string add(std::string_view plain, int encoding = kEncodingStored, bool sums = true) {
    // The offset is the heap's size before the append, so the XML has to be built before `bytes`
    // grows. The archived checksum covers the stored form and the extracted one the plain form;
    // the two lengths are split the same way. Passing false for `sums` leaves both checksums out,
    // for cases that alter the stored bytes or need no checks.
    std::string stored = encode(plain, encoding);
    std::string xml = "<offset>" + std::to_string(bytes.size()) + "</offset><length>" +
                      std::to_string(stored.size()) + "</length><size>" +
                      std::to_string(plain.size()) + "</size><encoding style=\"" +
                      style_of(encoding) + "\"/>";
    if (sums)
      xml += "<archived-checksum style=\"SHA1\">" + hex(digest(stored, kSumSha1)) +
             "</archived-checksum><extracted-checksum style=\"md5\">" +
             hex(digest(plain, kSumMd5)) + "</extracted-checksum>";
    bytes += stored;
    return xml;
  }
  // Points the reader at the digest at the start of the heap. make_xar puts this element first in
  // the TOC; without an algorithm it is empty and nothing is reserved.
  std::string checksum_xml() const {
    if (toc_alg == kSumNone) return "";
    return "<checksum style=\"x\"><offset>0</offset><size>" +
           std::to_string(toc_alg == kSumSha1 ? 20 : 16) + "</size></checksum>";
  }
};

struct Header {
  int64_t toc_compressed_delta = 0;    // added to the true lengths, to make them lie
  int64_t toc_uncompressed_delta = 0;
  int version = 1;
  int size = 28;
  // A negative value writes the heap's own algorithm. Any other value goes into the header as
  // given, while the TOC and heap still follow the heap's algorithm. Callers fill this struct by
  // position, so {0, 0, 1, 28, 3} sets both deltas, version, size and this field.
  int alg_override = -1;
};

// Assembles header, compressed TOC and heap, in that order. The heap is taken by value, so writing
// the digest changes only the copy and one Heap can serve several archives. Every add must be
// finished before the call, or its bytes may be absent from the copy.
std::string make_xar(std::string_view toc_body, Heap heap, Header h = {}) {
  std::string xml = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<xar><toc>" +
                    heap.checksum_xml() + std::string(toc_body) + "</toc></xar>\n";
  std::string ztoc = zlib_bytes(xml);
  // The digest covers the compressed TOC, so it can only be computed after zlib_bytes has run. It
  // fits because the constructor reserved exactly its length.
  if (heap.toc_alg != kSumNone) {
    std::string d = digest(ztoc, heap.toc_alg);
    heap.bytes.replace(0, d.size(), d);
  }
  // The fields take 4 + 2 + 2 + 8 + 8 + 4 = 28 bytes, which is the default `size`. Changing `size`
  // alters only the number written, not the bytes that follow.
  std::string out;
  put_be(out, 0x78617221, 4);
  put_be(out, static_cast<uint64_t>(h.size), 2);
  put_be(out, static_cast<uint64_t>(h.version), 2);
  // A negative delta becomes a huge unsigned number, but the sum wraps round, so -20 does write a
  // length 20 too small.
  put_be(out, ztoc.size() + h.toc_compressed_delta, 8);
  put_be(out, xml.size() + h.toc_uncompressed_delta, 8);
  put_be(out, static_cast<uint64_t>(h.alg_override >= 0 ? h.alg_override : heap.toc_alg), 4);
  return out + ztoc + heap.bytes;
}

// `inner` may itself contain file_xml results; that is how a test places members inside a
// directory.
std::string file_xml(int id, std::string_view inner) {
  return "<file id=\"" + std::to_string(id) + "\">" + std::string(inner) + "</file>";
}

// ---- Reading them back. ----

struct Member {
  std::string path;
  mode_t mode = 0;
  int64_t size = 0;
  std::string uname, gname;
  int64_t uid = 0, gid = 0;
  time_t mtime = 0;
  std::string symlink, hardlink;
  unsigned nlink = 0;
  dev_t rdevmajor = 0, rdevminor = 0;
  std::string data;
  std::map<std::string, std::string> xattrs;
};

struct ReadResult {
  std::vector<Member> members;
  int last = ARCHIVE_OK;  // status that ended the walk
  std::string error;
  bool data_failed = false;
};

// Reads every header and all data; stops at the first header status that is
// not OK, or after a failed data read (recorded in data_failed).
ReadResult read_all(const std::string &bytes, bool read_data = true) {
  // Walks the archive with every format and compression enabled, as a client would. The error text
  // is copied before archive_read_finish releases the handle. With `read_data` false the loop goes
  // straight to the next header and leaves the library to skip the data.
  ReadResult out;
  struct archive *a = archive_read_new();
  archive_read_support_format_all(a);
  archive_read_support_compression_all(a);
  EXPECT_EQ(archive_read_open_memory(a, bytes.data(), bytes.size()), ARCHIVE_OK);
  struct archive_entry *e;
  int r;
  while ((r = archive_read_next_header(a, &e)) == ARCHIVE_OK) {
    Member m;
    m.path = archive_entry_pathname(e);
    m.mode = archive_entry_mode(e);
    m.size = archive_entry_size(e);
    // The getters return null for a field that is not set, and a std::string must not be assigned
    // from null. An unset field therefore shows up as an empty string.
    if (archive_entry_uname(e)) m.uname = archive_entry_uname(e);
    if (archive_entry_gname(e)) m.gname = archive_entry_gname(e);
    m.uid = archive_entry_uid(e);
    m.gid = archive_entry_gid(e);
    m.mtime = archive_entry_mtime(e);
    if (archive_entry_symlink(e)) m.symlink = archive_entry_symlink(e);
    if (archive_entry_hardlink(e)) m.hardlink = archive_entry_hardlink(e);
    m.nlink = archive_entry_nlink(e);
    m.rdevmajor = archive_entry_rdevmajor(e);
    m.rdevminor = archive_entry_rdevminor(e);
    archive_entry_xattr_reset(e);
    const char *name;
    const void *value;
    size_t size;
    while (archive_entry_xattr_next(e, &name, &value, &size) == ARCHIVE_OK)
      m.xattrs[name] = std::string(static_cast<const char *>(value), size);
    if (read_data) {
      const void *block;
      size_t len;
      int64_t offset;
      int dr;
      while ((dr = archive_read_data_block(a, &block, &len, &offset)) == ARCHIVE_OK) {
        // Each block has to start where the previous one ended, so a gap or overlap in the offsets
        // is noticed even if the bytes look right.
        EXPECT_EQ(offset, static_cast<int64_t>(m.data.size()));
        m.data.append(static_cast<const char *>(block), len);
      }
      // The member is stored with whatever data arrived before the failure. `r` is still
      // ARCHIVE_OK after this break, so the checks after the loop neither overwrite `last` nor ask
      // for the format name.
      if (dr != ARCHIVE_EOF) {
        out.data_failed = true;
        out.last = dr;
        out.error = archive_error_string(a);
        out.members.push_back(m);
        break;
      }
    }
    out.members.push_back(m);
  }
  if (!out.data_failed) {
    out.last = r;
    // The error text is fetched only for a real failure; after a normal end there may be none, and
    // null must not reach the string.
    if (r != ARCHIVE_EOF) out.error = archive_error_string(a);
  }
  if (r == ARCHIVE_EOF) {
    EXPECT_STREQ(archive_format_name(a), "xar");
  }
  archive_read_finish(a);
  return out;
}

// ---- The reader on sound archives. ----

TEST(XarReader, DeviceNumbersNameTheSpecialFilesDevice) {
  Heap heap(kSumSha1);
  std::string toc =
      file_xml(1, "<name>tty</name><type>character special</type><mode>0620</mode>"
                  "<device><major>4</major><minor>7</minor></device>") +
      file_xml(2, "<name>disk</name><type>block special</type><mode>0660</mode>"
                  "<device><major>8</major><minor>1</minor></device>");
  ReadResult res = read_all(make_xar(toc, heap));
  ASSERT_EQ(res.last, ARCHIVE_EOF) << res.error;
  ASSERT_EQ(res.members.size(), 2u);
  // The type element supplies the high bits, 020000 for a character device and 060000 for a block
  // device, and the mode element adds the permissions 0620 and 0660.
  EXPECT_EQ(res.members[0].mode, 020620u);
  EXPECT_EQ(res.members[0].rdevmajor, 4u);
  EXPECT_EQ(res.members[0].rdevminor, 7u);
  EXPECT_EQ(res.members[1].mode, 060660u);
  EXPECT_EQ(res.members[1].rdevmajor, 8u);
  EXPECT_EQ(res.members[1].rdevminor, 1u);
}

TEST(XarReader, MembersOfEveryKindAndEncoding) {
  Heap heap(kSumSha1);
  std::string big(100000, '\0');
  // The nine-character pattern moves up by one every 7777 bytes, so data from a wrong position
  // does not match by chance. At i = 7777, i % 9 is 1 and the byte is 'a' + 1, or 'b'; the shift
  // reaches 12 at the end.
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>("xar data "[i % 9] + i / 7777);
  std::string toc;
  toc += file_xml(1, "<name>dir</name><type>directory</type><mode>0750</mode>"
                     "<user>alice</user><uid>1001</uid><group>staff</group><gid>20</gid>"
                     "<mtime>2009-02-13T23:31:30Z</mtime>" +
                         file_xml(2, "<name>stored.txt</name><type>file</type><mode>0644</mode>"
                                     "<data>" + heap.add("plain bytes\n") + "</data>") +
                         file_xml(3, "<name>sub</name><type>directory</type><mode>0755</mode>"));
  struct Enc { int id; const char *name; int encoding; };
  const Enc kEncodings[] = {{4, "zlib.bin", kEncodingZlib}, {5, "bzip2.bin", kEncodingBzip2},
                            {6, "lzma.bin", kEncodingLzma}, {7, "xz.bin", kEncodingXz}};
  for (const Enc &enc : kEncodings)
    toc += file_xml(enc.id, "<name>"s + enc.name + "</name><type>file</type><mode>0600</mode>"
                            "<data>" + heap.add(big, enc.encoding) + "</data>");
  toc += file_xml(8, "<name>link</name><type>symlink</type><link>dir/stored.txt</link>"
                     "<mode>0777</mode>");
  // This is a statement of its own because the order of two add calls within one + expression is
  // not fixed.
  std::string ea = heap.add("hello", kEncodingZlib);  // the value lies before the data
  toc += file_xml(9, "<name>attrs</name><type>file</type><mode>0644</mode>"
                     "<ea id=\"1\"><name>user.comment</name>" + ea + "</ea><data>" +
                         heap.add("body") + "</data>");
  toc += file_xml(10, "<name enctype=\"base64\">YmFzZTY0IG5hbWU=</name><type>file</type>");
  ReadResult res = read_all(make_xar(toc, heap));
  ASSERT_EQ(res.last, ARCHIVE_EOF) << res.error;
  ASSERT_EQ(res.members.size(), 10u);
  const auto &m = res.members;
  EXPECT_EQ(m[0].path, "dir");
  EXPECT_EQ(m[0].mode, 040750u);
  EXPECT_EQ(m[0].uname, "alice");
  EXPECT_EQ(m[0].uid, 1001);
  EXPECT_EQ(m[0].gname, "staff");
  EXPECT_EQ(m[0].gid, 20);
  EXPECT_EQ(m[0].mtime, 1234567890);
  // A directory starts from two links and gains one for each direct subdirectory: 2 + 1 for "sub".
  // The regular file inside does not count.
  EXPECT_EQ(m[0].nlink, 3u);  // one subdirectory
  EXPECT_EQ(m[1].path, "dir/stored.txt");
  EXPECT_EQ(m[1].mode, 0100644u);
  EXPECT_EQ(m[1].data, "plain bytes\n");
  EXPECT_EQ(m[2].path, "dir/sub");
  for (size_t i = 0; i < 4; ++i) {
    SCOPED_TRACE(kEncodings[i].name);
    EXPECT_EQ(m[3 + i].path, kEncodings[i].name);
    EXPECT_EQ(m[3 + i].size, static_cast<int64_t>(big.size()));
    // Compared through EXPECT_TRUE because EXPECT_EQ would print both 100000-byte strings on a
    // mismatch.
    EXPECT_TRUE(m[3 + i].data == big);
  }
  EXPECT_EQ(m[7].mode, 0120777u);
  EXPECT_EQ(m[7].symlink, "dir/stored.txt");
  EXPECT_EQ(m[8].data, "body");
  EXPECT_EQ(m[8].xattrs, (std::map<std::string, std::string>{{"user.comment", "hello"}}));
  EXPECT_EQ(m[9].path, "base64 name");
}

TEST(XarReader, OrderLinksAndImpliedDirectories) {
  Heap heap;
  // The files are listed out of id order on purpose. Links name their target by id: 5 and 6 point
  // at 3, while 77 matches no file.
  std::string toc =
      file_xml(9, "<name>late</name><type>file</type>") +
      file_xml(3, "<name>orig</name><type link=\"original\">file</type>") +
      file_xml(5, "<name>a</name><type link=\"3\">hardlink</type>") +
      file_xml(6, "<name>b</name><type link=\"3\">hardlink</type>") +
      file_xml(7, "<name>stray</name><type link=\"77\">hardlink</type>") +
      file_xml(1, "<name>implied</name><type>directory</type>") +
      file_xml(2, "<name>real</name><type>directory</type><mode>755</mode>");
  ReadResult res = read_all(make_xar(toc, heap));
  ASSERT_EQ(res.last, ARCHIVE_EOF) << res.error;
  std::vector<std::string> names;
  for (const auto &mem : res.members) names.push_back(mem.path);
  // Members come out by rising id, 2, 3, 5, 6, 7, 9, whatever their place in the TOC. Id 1 is
  // missing because a directory that has only a name and a type is not returned, whereas "real"
  // also has a mode.
  EXPECT_EQ(names, (std::vector<std::string>{"real", "orig", "a", "b", "stray", "late"}));
  // The original and its two links make three, and each of them reports that total.
  EXPECT_EQ(res.members[1].nlink, 3u);
  EXPECT_EQ(res.members[2].nlink, 3u);
  EXPECT_EQ(res.members[2].hardlink, "orig");
  EXPECT_EQ(res.members[3].hardlink, "orig");
  // A link whose target id does not exist comes out as an ordinary member with one link and no
  // link name.
  EXPECT_EQ(res.members[4].nlink, 1u);
  EXPECT_EQ(res.members[4].hardlink, "");
}

// A TOC that names an external entity or DTD must not make the reader fetch
// or read it: the entity's text never reaches the entry.
TEST(XarReader, TocCannotReadFilesOrNetwork) {
  writer_test::ScratchDir dir("xar_secret");
  const std::string path = (dir.path() / "secret").string();
  writer_test::write_file_bytes(path, "SECRET");
  // Proves that the file exists and is readable. Otherwise an entity that simply failed to load
  // would make the test pass for the wrong reason.
  ASSERT_EQ(writer_test::read_file_bytes(path), "SECRET");
  std::string xml = "<?xml version=\"1.0\"?>\n<!DOCTYPE xar SYSTEM \"http://127.0.0.1:9/x.dtd\" ["
                    "<!ENTITY ext SYSTEM \"file://" + std::string(path) + "\">]>\n"
                    "<xar><toc><file id=\"1\"><name>n&ext;</name><type>file</type></file>"
                    "</toc></xar>";
  // The archive is put together by hand because make_xar writes its own XML opening and leaves no
  // place for a DOCTYPE. The last header field is 0, so no TOC checksum is expected.
  std::string ztoc = zlib_bytes(xml);
  std::string out;
  put_be(out, 0x78617221, 4);
  put_be(out, 28, 2);
  put_be(out, 1, 2);
  put_be(out, ztoc.size(), 8);
  put_be(out, xml.size(), 8);
  put_be(out, 0, 4);
  ReadResult res = read_all(out + ztoc);
  EXPECT_EQ(res.last, ARCHIVE_EOF) << res.error;
  ASSERT_EQ(res.members.size(), 1u);
  // The reference expands to nothing and the parse still succeeds, leaving just the literal "n" of
  // the name.
  EXPECT_EQ(res.members[0].path, "n");
}

// ---- Damaged archives. ----

struct DamageCase {
  const char *what;
  std::string archive;
  bool header_fails;     // the failure comes from a header request (else data)
  int status;
  // An empty string is found in every message, so such a case tests only the status and the phase.
  const char *message;   // a part of the message
};

// Gives balanced elements: nested(2) is "<x><x></x></x>". The markup is well formed, so the depth
// is what the parser has to refuse.
std::string nested(int depth) {
  std::string s;
  for (int i = 0; i < depth; ++i) s += "<x>";
  for (int i = 0; i < depth; ++i) s += "</x>";
  return s;
}

std::vector<DamageCase> damage_cases() {
  std::vector<DamageCase> cases;
  auto one_file = [](Heap &, std::string_view data_xml) {
    return file_xml(1, "<name>f</name><type>file</type><data>" + std::string(data_xml) +
                           "</data>");
  };
  {
    Heap heap;
    // The file's XML is built in its own statement so that "abc" is in the heap before make_xar
    // copies it. Inside one call, the copy could be taken first.
    std::string toc = one_file(heap, heap.add("abc"));
    cases.push_back({"uncompressed length too small", make_xar(toc, heap, {0, -10}), true,
                     ARCHIVE_FATAL, "TOC uncompressed size error"});
    cases.push_back({"uncompressed length too large", make_xar(toc, heap, {0, 10}), true,
                     ARCHIVE_FATAL, "TOC uncompressed size error"});
    cases.push_back({"compressed length cut", make_xar(toc, heap, {-20, 0}), true,
                     ARCHIVE_FATAL, ""});
    cases.push_back({"TOC over the size bound", make_xar(toc, heap, {0, int64_t{1} << 40}), true,
                     ARCHIVE_FATAL, "exceeds the limit"});
    // The header announces algorithm 1 although the heap was built without one, so the TOC has no
    // checksum element to compare against.
    cases.push_back({"TOC checksum missing", make_xar(toc, heap, {0, 0, 1, 28, 1}), true,
                     ARCHIVE_FATAL, "Sumcheck error"});
  }
  {
    Heap heap;
    // A few kilobytes of zlib that inflate to 16 MiB, announced as 100 bytes.
    std::string bomb = "<xar><toc>" + std::string(16 << 20, ' ') + "</toc></xar>";
    std::string ztoc = zlib_bytes(bomb);
    std::string out;
    put_be(out, 0x78617221, 4);
    put_be(out, 28, 2);
    put_be(out, 1, 2);
    // The compressed length is true, so the announced 100 bytes are the only false value and the
    // size check is what has to stop the inflation.
    put_be(out, ztoc.size(), 8);
    put_be(out, 100, 8);
    put_be(out, 0, 4);
    cases.push_back({"decompression bomb", out + ztoc, true, ARCHIVE_FATAL,
                     "TOC uncompressed size error"});
  }
  {
    Heap heap(kSumSha1);
    std::string toc = one_file(heap, heap.add("abc"));
    std::string xar = make_xar(toc, heap);
    // The heap is 20 digest bytes followed by the three bytes of "abc", so the fourth byte from
    // the end is the last one of the digest.
    xar[xar.size() - 4] ^= 1;  // a byte of the TOC digest
    cases.push_back({"TOC checksum mismatch", xar, true, ARCHIVE_FATAL, "Sumcheck error"});
  }
  {
    Heap heap;
    cases.push_back({"malformed XML", make_xar("<file id=\"1\"><name>x</file>", heap), true,
                     ARCHIVE_FATAL, "XML Parsing error"});
    cases.push_back({"deeply nested XML", make_xar(nested(100000), heap), true, ARCHIVE_FATAL,
                     "XML Parsing error"});
  }
  {
    // Nested names repeat their parents' paths: 25 levels of 1 MiB names
    // would keep over 300 MiB of paths from a TOC of 25 MiB.
    Heap heap;
    // The path at level k is about k MiB long, so the paths together take 1 + 2 + ... + 25 = 325
    // MiB.
    std::string toc, name(1 << 20, 'n');
    for (int i = 0; i < 25; ++i) toc += "<file><name>" + name + "</name>";
    for (int i = 0; i < 25; ++i) toc += "</file>";
    cases.push_back({"records past the memory bound", make_xar(toc, heap), true, ARCHIVE_FATAL,
                     "TOC describes more than"});
  }
  {
    Heap heap;
    // The heap holds only three bytes. An offset beyond them already fails the header request,
    // since the reader moves to the data while preparing the entry; the next case has a valid
    // offset and an excessive length, and fails only when data is read.
    std::string toc = one_file(heap, "<offset>1000</offset><length>3</length><size>3</size>");
    heap.add("abc");
    cases.push_back({"offset past the heap", make_xar(toc, heap), true, ARCHIVE_FATAL,
                     "Truncated"});
  }
  {
    Heap heap;
    std::string toc = one_file(heap, "<offset>0</offset><length>3000</length><size>3000</size>");
    heap.add("abc");
    cases.push_back({"length past the heap", make_xar(toc, heap), false, ARCHIVE_FATAL,
                     "Truncated archive file"});
  }
  {
    Heap heap;
    std::string data = heap.add("abc");
    // Stored data has to have equal length and size. Here the length stays 3 while the size
    // becomes 4.
    data.replace(data.find("<size>3"), 7, "<size>4");
    cases.push_back({"stored length differs from size", make_xar(one_file(heap, data), heap),
                     false, ARCHIVE_FATAL, "Decompressed size error"});
  }
  {
    // Without the check the missing bytes would come out as a hole of any size.
    Heap heap;
    std::string toc = one_file(heap, "<offset>0</offset><length>0</length>"
                                     "<size>1000000000000</size>");
    cases.push_back({"size without stored bytes", make_xar(toc, heap), false, ARCHIVE_FATAL,
                     "Decompressed size error"});
  }
  {
    Heap heap;
    std::string data = heap.add("abc");
    // The opening tag is 32 characters long, so `at` is the first hex digit. Swapping it for
    // another valid digit keeps the text parseable and makes only the value wrong. The result is
    // ARCHIVE_FAILED, not fatal: the member is bad but the archive is not.
    size_t at = data.find("<extracted-checksum style=\"md5\">") + 32;
    data[at] = data[at] == '0' ? '1' : '0';
    cases.push_back({"extracted checksum mismatch", make_xar(one_file(heap, data), heap), false,
                     ARCHIVE_FAILED, "Sumcheck error"});
    std::string blank = heap.add("abc");
    // This tag also has 32 characters, so +34 hits the third hex digit: one good byte is followed
    // by a blank.
    at = blank.find("<archived-checksum style=\"SHA1\">") + 34;
    blank[at] = ' ';
    cases.push_back({"checksum text with a blank", make_xar(one_file(heap, blank), heap), false,
                     ARCHIVE_FAILED, "Sumcheck error"});
  }
  {
    Heap heap;
    // The zlib stream ends two bytes before its stored length.
    std::string data = heap.add("abcabcabc", kEncodingZlib, false);
    // The checksums were left out above because the archived one would not cover these two extra
    // bytes and could fail before the length check is reached.
    heap.bytes += "zz";
    size_t at = data.find("<length>") + 8;
    size_t end = data.find('<', at);
    data.replace(at, end - at, std::to_string(std::stoul(data.substr(at, end - at)) + 2));
    cases.push_back({"compressed stream shorter than stored", make_xar(one_file(heap, data), heap),
                     false, ARCHIVE_FATAL, "Compressed data ends"});
  }
  {
    Heap heap;
    // The 40000 equal bytes compress to far less than 32768, so the limit is shown to apply to the
    // unpacked value. Attribute values are read while the entry is prepared, so a header request
    // reports the failure.
    std::string toc = file_xml(1, "<name>f</name><type>file</type><ea><name>user.big</name>" +
                                      heap.add(std::string(40000, 'v'), kEncodingZlib, false) +
                                      "</ea>");
    cases.push_back({"attribute value over 32768 bytes", make_xar(toc, heap), true, ARCHIVE_FATAL,
                     "Decompressed size error"});
  }
  {
    Heap heap;
    std::string data = heap.add("garbage that is not zlib");
    // The text was added as stored data and is only relabelled here; both style names are swapped
    // in place by the 24-character length of the first.
    data.replace(data.find("application/octet-stream"), 24, "application/x-gzip");
    cases.push_back({"damaged compressed data", make_xar(one_file(heap, data), heap), false,
                     ARCHIVE_FATAL, "File decompression failed"});
  }
  return cases;
}

TEST(XarReader, DamagedInputIsReported) {
  for (const DamageCase &c : damage_cases()) {
    SCOPED_TRACE(c.what);
    ReadResult res = read_all(c.archive);
    EXPECT_EQ(res.last, c.status);
    // The failure has to come from the expected phase as well as with the expected status: a
    // header case must not get as far as a failed data read, nor the reverse.
    EXPECT_EQ(res.data_failed, !c.header_fails);
    EXPECT_NE(res.error.find(c.message), std::string::npos) << res.error;
    EXPECT_EQ(res.error.find('%'), std::string::npos) << res.error;  // a format left unexpanded
  }
}

TEST(XarReader, SkippedDataIsNotChecked) {
  Heap heap;
  std::string data = heap.add("abc");
  size_t at = data.find("<extracted-checksum style=\"md5\">") + 32;
  data[at] = data[at] == '0' ? '1' : '0';
  std::string toc = file_xml(1, "<name>f</name><type>file</type><data>" + data + "</data>") +
                    file_xml(2, "<name>g</name><type>file</type><data>" + heap.add("def") +
                                    "</data>");
  // The first file's checksum is wrong, yet without reading data both members are listed and the
  // walk ends normally, because only bytes that are read enter the checksum.
  ReadResult res = read_all(make_xar(toc, heap), false);
  EXPECT_EQ(res.last, ARCHIVE_EOF) << res.error;
  EXPECT_EQ(res.members.size(), 2u);
}

// One block per read and no seek callback: what a pipe gives.
struct StreamSource {
  // Points at the caller's string without owning it, so the string has to outlive the archive
  // handle.
  const std::string *bytes;
  bool handed_out = false;
};
ssize_t stream_read(struct archive *, void *data, const void **block) {
  auto *source = static_cast<StreamSource *>(data);
  // The first call hands out the whole archive as one block, and a return of 0 on the next call
  // marks the end of input.
  if (source->handed_out) return 0;
  source->handed_out = true;
  *block = source->bytes->data();
  return static_cast<ssize_t>(source->bytes->size());
}

// Heap data that lies behind the current place: a seekable source goes back
// for it; a stream fails only that member.
TEST(XarReader, BackwardOffsetNeedsASeekableSource) {
  // "first" lies at offset 0 and "second" at offset 5. File 1 uses the later one, so after it has
  // been read the position is 11 and file 2 needs to go back to 0.
  Heap heap;
  std::string first = heap.add("first");
  std::string second = heap.add("second");
  std::string toc = file_xml(1, "<name>a</name><type>file</type><data>" + second + "</data>") +
                    file_xml(2, "<name>b</name><type>file</type><data>" + first + "</data>") +
                    file_xml(3, "<name>c</name><type>file</type>");
  std::string bytes = make_xar(toc, heap);
  for (bool seekable : {true, false}) {
    SCOPED_TRACE(seekable ? "memory" : "stream");
    struct archive *a = archive_read_new();
    archive_read_support_format_xar(a);
    StreamSource source{&bytes};
    if (seekable)
      ASSERT_EQ(archive_read_open_memory(a, bytes.data(), bytes.size()), ARCHIVE_OK);
    else
      ASSERT_EQ(archive_read_open(a, &source, nullptr, stream_read, nullptr), ARCHIVE_OK);
    struct archive_entry *e;
    char buf[16];
    ASSERT_EQ(archive_read_next_header(a, &e), ARCHIVE_OK);
    // The buffer has room for 16 bytes, so a result of 6 shows that the read stopped at the end of
    // the member.
    EXPECT_EQ(archive_read_data(a, buf, sizeof buf), 6);
    EXPECT_EQ(std::string(buf, 6), "second");
    if (seekable) {
      ASSERT_EQ(archive_read_next_header(a, &e), ARCHIVE_OK) << archive_error_string(a);
      EXPECT_STREQ(archive_entry_pathname(e), "b");
      EXPECT_EQ(archive_read_data(a, buf, sizeof buf), 5);
      EXPECT_EQ(std::string(buf, 5), "first");
    } else {
      EXPECT_EQ(archive_read_next_header(a, &e), ARCHIVE_FAILED);
      EXPECT_STREQ(archive_error_string(a), "Cannot seek.");
    }
    // Reached on both paths. After the failed member the stream still delivers "c", which has no
    // data and so needs no seek.
    ASSERT_EQ(archive_read_next_header(a, &e), ARCHIVE_OK);
    EXPECT_STREQ(archive_entry_pathname(e), "c");
    EXPECT_EQ(archive_read_next_header(a, &e), ARCHIVE_EOF);
    archive_read_finish(a);
  }
}

// Each case breaks one condition, the first by being one byte shorter than the 28-byte header.
// Opening still succeeds; the refusal comes with the first header request and carries the general
// unrecognized-format message, so the xar reader never claimed the input.
TEST(XarReader, HeadersThatAreNotXar) {
  Heap heap;
  std::string good = make_xar(file_xml(1, "<name>f</name>"), heap);
  struct Case { const char *what; std::string bytes; };
  const Case kCases[] = {
      {"short", good.substr(0, 27)},
      {"version 2", make_xar("", heap, {0, 0, 2})},
      {"checksum algorithm 3", make_xar("", heap, {0, 0, 1, 28, 3})},
      {"header size 29", make_xar("", heap, {0, 0, 1, 29})},
  };
  for (const Case &c : kCases) {
    SCOPED_TRACE(c.what);
    struct archive *a = archive_read_new();
    archive_read_support_format_xar(a);
    ASSERT_EQ(archive_read_open_memory(a, c.bytes.data(), c.bytes.size()), ARCHIVE_OK);
    struct archive_entry *e;
    EXPECT_EQ(archive_read_next_header(a, &e), ARCHIVE_FATAL);
    EXPECT_STREQ(archive_error_string(a), "Unrecognized archive format");
    archive_read_finish(a);
  }
}

TEST(XarReader, RegisteringTwiceIsAWarning) {
  struct archive *a = archive_read_new();
  EXPECT_EQ(archive_read_support_format_xar(a), ARCHIVE_OK);
  EXPECT_EQ(archive_read_support_format_xar(a), ARCHIVE_WARN);
  archive_read_finish(a);
}

// ---- The TOC machine. ----

struct Event {
  // `name` is the element name for 's' and 'e' but the text itself for 'd'; `attrs` is used only
  // by 's'.
  char kind;  // 's' start, 'd' text, 'e' end
  std::string name;
  xar_attr_list attrs = {};
};

void feed(xar_toc &toc, const std::vector<Event> &events) {
  for (const Event &ev : events) {
    if (ev.kind == 's') toc.xml_start(ev.name, ev.attrs);
    else if (ev.kind == 'd') toc.xml_data(ev.name);
    else toc.xml_end(ev.name);
  }
}

std::vector<Event> leaf(std::string name, std::string text) {
  return {{'s', name}, {'d', text}, {'e', name}};
}

// Each child is itself a list of events, so a file_events result can be a child and gives a nested
// file. The lists are joined as they are: an element may start in one and end in another, as
// "data" does in DataAndAttributeRecords.
std::vector<Event> file_events(int id, std::vector<std::vector<Event>> children) {
  std::vector<Event> out{{'s', "file", {{"id", std::to_string(id)}}}};
  for (auto &c : children) out.insert(out.end(), c.begin(), c.end());
  out.push_back({'e', "file"});
  return out;
}

// Drives the machine directly, with no XML parser. Hard links are resolved only after the last
// event, because a link can come before its target, and before the queue is emptied. Ownership of
// each file passes to the returned vector, and a null entry ends the loop.
std::vector<std::unique_ptr<xar_toc_file>> run_toc(std::vector<std::vector<Event>> files) {
  xar_toc toc;
  feed(toc, {{'s', "xar"}, {'s', "toc"}});
  for (auto &f : files) feed(toc, f);
  feed(toc, {{'e', "toc"}, {'e', "xar"}});
  toc.resolve_hardlinks();
  std::vector<std::unique_ptr<xar_toc_file>> out;
  while (auto f = toc.heap_get_entry()) out.push_back(std::move(f));
  return out;
}

TEST(XarToc, QueueOrderMaskAndTypes) {
  auto files = run_toc({
      file_events(5, {leaf("name", "d"), leaf("type", "directory"), leaf("mode", "644")}),
      file_events(2, {leaf("name", "d2"), leaf("type", "directory")}),
      file_events(9, {leaf("name", "s"), leaf("mode", "100644"), leaf("type", "symlink")}),
      {{'s', "file"}, {'e', "file"}},
      file_events(4, {leaf("name", "dir"), leaf("type", "dir")}),
      file_events(7, {leaf("type", "bogus")}),
  });
  ASSERT_EQ(files.size(), 6u);
  std::vector<uint64_t> ids;
  for (auto &f : files) ids.push_back(f->id);
  // The file without an id counts as 0 and so comes first.
  EXPECT_EQ(ids, (std::vector<uint64_t>{0, 2, 4, 5, 7, 9}));
  EXPECT_EQ(files[0]->mode, 0100777u);  // no type: a regular file
  EXPECT_EQ(files[1]->has, 0x0082u);
  EXPECT_EQ(files[2]->mode & 0170000, 0040000u);
  // Compared with the 0x0082 of a file with only name and type, the additional mode element sets
  // 0x0040.
  EXPECT_EQ(files[3]->has, 0x00C2u);
  EXPECT_EQ(files[3]->mode, 040644u);
  EXPECT_EQ(files[4]->mode, 0100777u);
  // The mode text 100644 contributes only its permissions; the type comes from the type element,
  // here a symlink.
  EXPECT_EQ(files[5]->mode, 0120644u);
}

TEST(XarToc, NestingUnknownElementsAndAcls) {
  auto files = run_toc({
      {{'s', "signature", {{"style", "RSA"}}}, {'s', "file"}, {'d', "x"}, {'e', "file"},
       {'e', "signature"}},
      file_events(1, {leaf("name", "top"), leaf("type", "directory"),
                      file_events(2, {leaf("name", "a"), leaf("type", "directory")}),
                      file_events(3, {leaf("name", "b"), leaf("type", "directory"),
                                      file_events(5, {leaf("name", "deep")})}),
                      file_events(4, {leaf("name", "f"), leaf("type", "file")}),
                      {{'s', "acl"}, {'s', "default"}, {'d', "u::rwx"}, {'e', "default"},
                       {'s', "access"}, {'e', "access"}, {'s', "appleextended"},
                       {'e', "appleextended"}, {'e', "acl"}},
                      {{'s', "flags"}, {'s', "UserNoDump"}, {'e', "UserNoDump"},
                       {'s', "SystemAppend"}, {'e', "SystemAppend"}, {'e', "flags"}},
                      {{'s', "ext2"}, {'s', "NoAtime"}, {'e', "NoAtime"}, {'e', "ext2"}}}),
      file_events(6, {leaf("name", "after")}),
  });
  ASSERT_EQ(files.size(), 6u);
  EXPECT_EQ(files[0]->pathname, "top");
  // Only direct child directories count, so "a" and "b" do, while the file "f" and the deeper
  // "deep" do not.
  EXPECT_EQ(files[0]->subdirs, 2u);
  // Names from the flags and ext2 elements are gathered into one comma-separated list in the order
  // they occur.
  EXPECT_EQ(files[0]->fflags_text, "nodump,sappend,noatime");
  EXPECT_EQ(files[0]->has & 0x5000u, 0x5000u);
  EXPECT_EQ(files[2]->pathname, "top/b");
  EXPECT_EQ(files[4]->pathname, "top/b/deep");
  // Once "top" has ended, the next file has no parent again, so its path carries no prefix. The
  // file element inside the signature was ignored, which is why six files remain.
  EXPECT_EQ(files[5]->pathname, "after");
}

TEST(XarToc, DataAndAttributeRecords) {
  auto files = run_toc({file_events(
      1, {{{'s', "data"}},
          leaf("length", "12"), leaf("offset", "34"), leaf("size", "56"),
          {{'s', "encoding", {{"style", "application/x-xz"}, {"style", "bogus"}}},
           {'e', "encoding"}},
          {{'s', "archived-checksum", {{"style", "ShA1"}}}, {'d', "00ff10"},
           {'e', "archived-checksum"}},
          {{'e', "data"}},
          {{'s', "ea", {{"id", "2"}}}, {'s', "name"}, {'d', "second"}, {'e', "name"}, {'e', "ea"}},
          {{'s', "ea", {{"id", "1"}}}, {'s', "name"}, {'d', "first"}, {'e', "name"},
           {'s', "encoding", {{"style", "application/x-bzip2"}}}, {'e', "encoding"}, {'e', "ea"}},
          leaf("gid", " 5"), leaf("uid", "4294967297")})});
  ASSERT_EQ(files.size(), 1u);
  const xar_toc_file &f = *files[0];
  EXPECT_EQ(f.length, 12u);
  EXPECT_EQ(f.offset, 34u);
  EXPECT_EQ(f.size, 56u);
  // The second, unknown style does not replace the first one that was recognized.
  EXPECT_EQ(f.encoding, kEncodingXz);
  EXPECT_EQ(f.a_sum.alg, kSumSha1);
  // Six hex digits make three bytes. The style "ShA1" was accepted, so its case does not matter.
  EXPECT_EQ(f.a_sum.length, 3);
  // The leading blank ends the number before any digit is read.
  EXPECT_EQ(f.gid, 0);
  EXPECT_EQ(f.uid, 1);  // kept to 32 bits
  ASSERT_EQ(f.xattrs.size(), 2u);
  // Attributes are ordered by id, so id 1 comes before id 2 although it was listed later.
  EXPECT_EQ(f.xattrs[0]->name, "first");
  EXPECT_EQ(f.xattrs[0]->encoding, kEncodingBzip2);
  EXPECT_EQ(f.xattrs[1]->name, "second");
}

TEST(XarToc, ValueParsers) {
  struct TimeCase { std::string_view text; time_t want; };
  // Text that is refused gives 0, the same value as the start of 1970, so a caller cannot tell
  // them apart. The last case is one second past the range of a signed 32-bit number.
  const TimeCase kTimes[] = {
      {"2009-02-13T23:31:30Z", 1234567890},
      {"1970-01-01T00:00:00Z", 0},
      {"2000-02-29T12:00:00Z", 951825600},
      {"2009-02-13T23:31:30", 0},    // 19 characters
      {"2009-13-13T23:31:30Z", 0},   // month 13
      {"1899-12-31T23:59:59Z", 0},
      {"2038-01-19T03:14:08Z", int64_t{2147483648}},
  };
  for (const auto &c : kTimes) EXPECT_EQ(parse_time(c.text), c.want) << c.text;

  struct NumberCase { std::string_view text; uint64_t dec, oct; };
  // Parsing stops at the first character that is not a digit of the base: "0755x" gives 755 or
  // octal 0755, and "89" gives nothing in octal.
  const NumberCase kNumbers[] = {
      {"123", 123, 0123}, {"0755x", 755, 0755}, {" 5", 0, 0}, {"", 0, 0}, {"89", 89, 0},
      {"18446744073709551615", 18446744073709551615u, 1},  // octal stops at the 8
  };
  for (const auto &c : kNumbers) {
    EXPECT_EQ(atol10(c.text), c.dec) << c.text;
    EXPECT_EQ(atol8(c.text), c.oct) << c.text;
  }

  struct HexCase { std::string_view text; int want; std::string_view bytes; };
  // An odd last digit is dropped, a blank inside a pair gives -1, and 21 pairs are cut to the 20
  // bytes that fit. The sv suffix keeps the expected bytes whole when they contain a zero.
  const HexCase kHex[] = {
      {"00ffA0", 3, "\x00\xff\xa0"sv}, {"abc", 1, "\xab"sv}, {"0 12", -1, ""},
      {std::string_view("0102030405060708091011121314151617181920aa"), 20,
       "\x01\x02\x03\x04\x05\x06\x07\x08\x09\x10\x11\x12\x13\x14\x15\x16\x17\x18\x19\x20"sv},
  };
  for (const auto &c : kHex) {
    unsigned char out[20] = {};
    int r = atohex(out, sizeof out, c.text);
    EXPECT_EQ(r, c.want) << c.text;
    if (r > 0) {
      EXPECT_EQ(std::string_view(reinterpret_cast<char *>(out), r), c.bytes);
    }
  }

  struct Base64Case { std::string_view text, want; };
  // Padding may be missing, a lone character holds too few bits for a byte, and decoding stops at
  // the first '=', so the text after it is ignored.
  const Base64Case kBase64[] = {
      {"aGVsbG8=", "hello"}, {"aGVsbG8h", "hello!"}, {"aGk", "hi"}, {"a", ""}, {"aGk=Zm9v", "hi"},
  };
  for (const auto &c : kBase64) {
    std::string out;
    strappend_base64(out, c.text);
    EXPECT_EQ(out, c.want) << c.text;
  }

  EXPECT_EQ(getsumalgorithm({{"style", "MD5"}}), kSumMd5);
  // An unknown checksum style counts as no checksum, and an unknown encoding style as stored data;
  // neither is an error.
  EXPECT_EQ(getsumalgorithm({{"style", "sha256"}}), kSumNone);
  EXPECT_EQ(getencoding({{"style", "application/x-lzma"}}), kEncodingLzma);
  EXPECT_EQ(getencoding({{"style", "text/plain"}}), kEncodingStored);
}

}  // namespace
