// The MD5-framed data file and the line reader, on real files.
#include "foundation/data_files.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "foundation/crypto.h"

namespace {

class TempDir : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the final name into its argument, so this has to be a writable array and not
    // a pointer to a literal.
    char tmpl[] = "/tmp/zlv-files-XXXXXX";
    ASSERT_NE(nullptr, mkdtemp(tmpl));
    dir = tmpl;
  }
  // Removes the directory with its contents, so tests need not delete their own files.
  void TearDown() override { std::system(("rm -rf " + dir).c_str()); }
  std::string Path(const char* name) { return dir + "/" + name; }
  std::string dir;
};

// Gives the same bytes on every run, starting 7, 38, 69, so the expected image can be computed
// separately from the file.
std::vector<unsigned char> Payload(size_t n) {
  std::vector<unsigned char> p(n);
  for (size_t i = 0; i < n; ++i) p[i] = static_cast<unsigned char>(i * 31 + 7);
  return p;
}

std::vector<unsigned char> ReadAll(const std::string& path) {
  CDiskFile f;
  f.Open(path.c_str(), CDiskFile::modeRead, 0);
  std::vector<unsigned char> out(static_cast<size_t>(f.GetLength()));
  size_t got = 0;
  while (got < out.size()) got += f.Read(out.data() + got, out.size() - got);
  return out;
}

void WriteSafe(const std::string& path, const std::vector<unsigned char>& payload, size_t chunk) {
  CSafeDataFileOut out;
  out.Open(path.c_str(), CDiskFile::modeWrite | CDiskFile::modeCreate, 0644);
  // The qualified call goes past the framing: the four header bytes are written as they are and
  // are covered by no digest.
  out.CDiskFile::Write("HEAD", 4);
  // chunk is only the size of each Write call. Blocks must come out the same for all chunk sizes,
  // including those that span a block boundary.
  for (size_t i = 0; i < payload.size(); i += chunk) out.Write(payload.data() + i, std::min(chunk, payload.size() - i));
  out.FinalizeFile();
}

// The expected bytes, built independently from the layout: header, then per
// block its MD5 and its data.
std::vector<unsigned char> Expected(const std::vector<unsigned char>& payload) {
  std::vector<unsigned char> img = {'H', 'E', 'A', 'D'};
  // Blocks hold 65535 bytes, not 65536, and the last may be shorter. A payload of 65536 bytes
  // gives 4 + 16 + 65535 + 16 + 1 = 65572; an empty one leaves just the header, with no digest.
  for (size_t i = 0; i < payload.size(); i += 65535) {
    size_t n = std::min<size_t>(65535, payload.size() - i);
    unsigned char d[16];
    CMd5::Hash(payload.data() + i, n, d);
    img.insert(img.end(), d, d + 16);
    img.insert(img.end(), payload.begin() + static_cast<long>(i), payload.begin() + static_cast<long>(i + n));
  }
  return img;
}

TEST_F(TempDir, SafeDataFileBytesAndRoundTrip) {
  // The sizes cover an empty payload, a lone byte, exactly one block, one byte more, and several
  // blocks with a short last one.
  for (size_t n : {size_t{0}, size_t{1}, size_t{65535}, size_t{65536}, size_t{200000}}) {
    auto payload = Payload(n);
    for (size_t chunk : {size_t{1000}, size_t{65535}, size_t{70000}}) {
      if (n > 70000 && chunk == 1000) continue;
      std::string path = Path("f.bin");
      WriteSafe(path, payload, chunk);
      auto bytes = ReadAll(path);
      ASSERT_EQ(Expected(payload), bytes) << "payload " << n << " chunk " << chunk;
      CSafeDataFileIn in;
      in.Open(path.c_str(), CDiskFile::modeRead, 0);
      char head[4];
      // The header is read through the base class, as it was written, so that framed reading
      // starts at the first digest.
      ASSERT_EQ(4u, in.CDiskFile::Read(head, 4));
      std::vector<unsigned char> back(n);
      if (n > 0) in.ReadNBytes(back.data(), n);
      EXPECT_EQ(payload, back);
      // The end is recognised as soon as the last payload byte is consumed, without a failed read
      // first; one more byte then throws.
      EXPECT_TRUE(in.AtEOF());
      unsigned char extra;
      EXPECT_THROW(in.ReadNBytes(&extra, 1), int);
    }
  }
  // Sizes straight from the layout: one full block, then a second block of one byte.
  WriteSafe(Path("a.bin"), Payload(65535), 65535);
  EXPECT_EQ(4u + 16 + 65535, ReadAll(Path("a.bin")).size());
  WriteSafe(Path("b.bin"), Payload(65536), 65536);
  EXPECT_EQ(4u + 16 + 65535 + 16 + 1, ReadAll(Path("b.bin")).size());
  WriteSafe(Path("c.bin"), Payload(0), 1);
  EXPECT_EQ(4u, ReadAll(Path("c.bin")).size());
}

// Reads the whole payload in 100-byte steps; returns the offset at which the
// reader threw, or -1.
long FailOffset(const std::string& path, size_t n) {
  CSafeDataFileIn in;
  in.Open(path.c_str(), CDiskFile::modeRead, 0);
  char head[4];
  in.CDiskFile::Read(head, 4);
  std::vector<unsigned char> buf(100);
  size_t done = 0;
  try {
    while (done < n) {
      size_t step = std::min<size_t>(100, n - done);
      in.ReadNBytes(buf.data(), step);
      done += step;
    }
  } catch (int code) {
    EXPECT_EQ(1, code);
    return static_cast<long>(done);
  }
  return -1;
}

TEST_F(TempDir, DamageIsDetectedAtItsBlock) {
  const size_t n = 3 * 65535;
  auto payload = Payload(n);
  std::string path = Path("d.bin");
  WriteSafe(path, payload, 65535);
  auto good = ReadAll(path);
  // A flipped byte in block 3 is found when block 3 is reached, not before.
  auto bad = good;
  // Skips the header, two blocks with their digests and the third digest: 4 + 131102 + 16 + 10 =
  // 131132, the byte at index 10 of the third block's data.
  bad[4 + 2 * (16 + 65535) + 16 + 10] ^= 0x01;
  { CDiskFile f; f.Open(path.c_str(), CDiskFile::modeWrite | CDiskFile::modeCreate, 0644); f.Write(bad.data(), bad.size()); }
  long at = FailOffset(path, n);
  // The third block starts at payload offset 131070, so the step that begins at 131000 is the one
  // that fails; the range allows for one step of 100.
  EXPECT_GE(at, static_cast<long>(2 * 65535 - 100));
  EXPECT_LE(at, static_cast<long>(2 * 65535));

  // In all three cuts the first block is intact and the second is unusable. The last cut leaves a
  // well-formed but shorter file, and asking for more than it holds must throw too.
  struct Cut {
    size_t keep;  // bytes of the file kept
    const char* what;
  } cuts[] = {
      {4 + 16 + 65535 + 16 + 100, "inside the second block"},
      {4 + 16 + 65535 + 8, "inside the second digest"},
      {4 + 16 + 65535, "exactly after the first block"},
  };
  for (const auto& c : cuts) {
    { CDiskFile f; f.Open(path.c_str(), CDiskFile::modeWrite | CDiskFile::modeCreate, 0644); f.Write(good.data(), c.keep); }
    long fail = FailOffset(path, n);
    EXPECT_GE(fail, 65535 - 100) << c.what;
    EXPECT_LE(fail, 65535) << c.what;
  }
}

TEST_F(TempDir, TextFileLines) {
  std::string path = Path("t.txt");
  // The explicit length of 6 keeps the embedded NUL, at which a string built from the bare literal
  // would stop.
  std::string content = std::string("one\r\ntwo\n") + std::string("th\0ree", 6) + "\nlast";
  { CDiskFile f; f.Open(path.c_str(), CDiskFile::modeWrite | CDiskFile::modeCreate, 0644); f.Write(content.data(), content.size()); }
  // The constructor argument replaces NUL bytes in the lines read, which is how "th\0ree" becomes
  // "th#ree".
  CTextFile t('#');
  t.Open(path.c_str(), CDiskFile::modeRead, 0);
  std::string line;
  std::vector<std::string> lines;
  while (t.ReadLine(line)) lines.push_back(line);
  // Line endings are kept as found, CRLF included, and a last line without a newline is still
  // returned.
  EXPECT_EQ((std::vector<std::string>{"one\r\n", "two\n", "th#ree\n", "last"}), lines);

  // Lines longer than the read buffer come out whole.
  std::string longLine(200000, 'x');
  { CDiskFile f; f.Open(path.c_str(), CDiskFile::modeWrite | CDiskFile::modeCreate, 0644); f.Write(longLine.data(), longLine.size()); f.Write("\nz\n", 3); }
  CTextFile t2('#');
  t2.Open(path.c_str(), CDiskFile::modeRead, 0);
  ASSERT_TRUE(t2.ReadLine(line));
  EXPECT_EQ(longLine + "\n", line);
  ASSERT_TRUE(t2.ReadLine(line));
  EXPECT_EQ("z\n", line);
  EXPECT_FALSE(t2.ReadLine(line));
}

TEST_F(TempDir, DiskFileErrorsCarryErrno) {
  CDiskFile f;
  try {
    f.Open(Path("missing/none").c_str(), CDiskFile::modeRead, 0);
    FAIL();
  } catch (CDiskFileException* e) {
    EXPECT_EQ(ENOENT, e->code);
    delete e;
  }
  f.Open(Path("x").c_str(), CDiskFile::modeReadWrite | CDiskFile::modeCreate, 0600);
  f.Write("abcdef", 6);
  // Cutting the file to 3 bytes also leaves the position at 3, although it stood at 6 after the
  // write.
  f.SetLength(3);
  EXPECT_EQ(3, f.GetLength());
  EXPECT_EQ(3, f.GetPosition());
  // Without going back to the start, the read would begin at the end of the file and return
  // nothing.
  f.Seek(0, SEEK_SET);
  // Zero-filled so that the three bytes read are terminated for the string comparison; asking for
  // 8 shows that a short read is returned, not thrown.
  char b[8] = {};
  EXPECT_EQ(3u, f.Read(b, 8));
  EXPECT_STREQ("abc", b);
  EXPECT_TRUE(f.Close());
  // A closed object holds -1 and can be opened again, as the next step does.
  EXPECT_EQ(-1, f.fd);
  // Create without truncation keeps the content.
  f.Open(Path("x").c_str(), CDiskFile::modeWrite | CDiskFile::modeCreate | CDiskFile::modeNoTruncate, 0600);
  EXPECT_EQ(3, f.GetLength());
}

}  // namespace
