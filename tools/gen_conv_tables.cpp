/*
 * gen_conv_tables: builds the code-page conversion tables from the C library's
 * character-set converters (iconv), at build time.
 *
 *   gen_conv_tables <ccsid.tbl> <output directory> <stamp file>
 *
 * It reads the CCSID lines of the description file and writes, into the output
 * directory:
 *   - for every ordered pair of single-byte pages, the 256-byte table that maps a
 *     byte of the first to a byte of the second ("%04X%04X.tbl");
 *   - for every single-byte page and every CCSID under which Unicode tables are
 *     filed (the base of the UCS-2 and UTF-8 lines), the one-to-two table from the
 *     page to Unicode (512 bytes, the UCS-2 value high byte first) and the
 *     two-to-one table back (256 row numbers, then rows of 256 bytes).
 * A character the target page lacks becomes its substitution byte: 0x3F for
 * EBCDIC pages, 0x1A for the others; a byte the source page does not define
 * becomes U+FFFD on the way to Unicode.
 *
 * Output files are rewritten whole; the stamp is written last, so an interrupted
 * run is repeated by the next build.
 */
#include <errno.h>
#include <iconv.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace {

struct Page {
  unsigned ccsid = 0;
  unsigned encoding = 0;
  std::string converter;
  std::optional<uint32_t> toUnicode[256];
  std::map<uint32_t, uint8_t> fromUnicode;
};

// Pages whose converter is not found under the "IBM<n>" or "CP<n>" names.
const std::map<unsigned, const char *> kConverterNames = {
    {819, "ISO-8859-1"},  {912, "ISO-8859-2"},  {915, "ISO-8859-5"}, {1089, "ISO-8859-6"},
    {813, "ISO-8859-7"},  {916, "ISO-8859-8"},  {920, "ISO-8859-9"}, {923, "ISO-8859-15"},
};

[[noreturn]] void fail(const std::string &text) {
  std::fprintf(stderr, "gen_conv_tables: %s\n", text.c_str());
  std::exit(1);
}

// One conversion of a short input; the output, or nothing when iconv refuses it.
std::optional<std::string> convert(iconv_t cd, const char *in, size_t inLength) {
  iconv(cd, nullptr, nullptr, nullptr, nullptr);
  char out[16];
  char *ip = const_cast<char *>(in);
  char *op = out;
  size_t il = inLength, ol = sizeof out;
  errno = 0;
  if (iconv(cd, &ip, &il, &op, &ol) == static_cast<size_t>(-1) || il != 0) return std::nullopt;
  char *fp = op;
  size_t fl = sizeof out - static_cast<size_t>(op - out);
  if (iconv(cd, nullptr, nullptr, &fp, &fl) == static_cast<size_t>(-1)) return std::nullopt;
  return std::string(out, static_cast<size_t>(fp - out));
}

std::string find_converter(unsigned ccsid) {
  std::vector<std::string> names;
  auto it = kConverterNames.find(ccsid);
  if (it != kConverterNames.end()) names.push_back(it->second);
  char name[32];
  std::snprintf(name, sizeof name, "IBM%03u", ccsid);
  names.push_back(name);
  std::snprintf(name, sizeof name, "CP%u", ccsid);
  names.push_back(name);
  for (const auto &n : names) {
    iconv_t cd = iconv_open("UCS-4BE", n.c_str());
    if (cd != reinterpret_cast<iconv_t>(-1)) {
      iconv_close(cd);
      return n;
    }
  }
  fail("no converter for CCSID " + std::to_string(ccsid));
}

void read_forward(Page &p) {
  iconv_t cd = iconv_open("UCS-4BE", p.converter.c_str());
  if (cd == reinterpret_cast<iconv_t>(-1)) fail("iconv_open from " + p.converter);
  for (unsigned b = 0; b < 256; ++b) {
    char in = static_cast<char>(b);
    auto out = convert(cd, &in, 1);
    if (!out || out->size() != 4) continue;
    const auto *u = reinterpret_cast<const unsigned char *>(out->data());
    uint32_t cp = (uint32_t{u[0]} << 24) | (uint32_t{u[1]} << 16) | (uint32_t{u[2]} << 8) | u[3];
    if (cp <= 0xFFFF) p.toUnicode[b] = cp;
  }
  iconv_close(cd);
}

void read_backward(Page &p, const std::set<uint32_t> &codePoints) {
  iconv_t cd = iconv_open(p.converter.c_str(), "UCS-4BE");
  if (cd == reinterpret_cast<iconv_t>(-1)) fail("iconv_open to " + p.converter);
  for (uint32_t cp : codePoints) {
    char in[4] = {static_cast<char>(cp >> 24), static_cast<char>(cp >> 16),
                  static_cast<char>(cp >> 8), static_cast<char>(cp)};
    auto out = convert(cd, in, 4);
    if (out && out->size() == 1) p.fromUnicode[cp] = static_cast<uint8_t>((*out)[0]);
  }
  iconv_close(cd);
}

uint8_t substitute(const Page &p) { return p.encoding == 1 ? 0x3F : 0x1A; }

void write_table(const std::string &dir, unsigned from, unsigned to,
                 const std::vector<uint8_t> &bytes) {
  char name[16];
  std::snprintf(name, sizeof name, "%04X%04X.tbl", from, to);
  std::string path = dir + "/" + name;
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f.write(reinterpret_cast<const char *>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  if (!f.good()) fail("cannot write " + path);
}

std::vector<uint8_t> pair_table(const Page &from, const Page &to) {
  std::vector<uint8_t> t(256, substitute(to));
  for (unsigned b = 0; b < 256; ++b) {
    if (!from.toUnicode[b]) continue;
    auto it = to.fromUnicode.find(*from.toUnicode[b]);
    if (it != to.fromUnicode.end()) t[b] = it->second;
  }
  return t;
}

std::vector<uint8_t> one_to_two(const Page &from) {
  std::vector<uint8_t> t(512);
  for (unsigned b = 0; b < 256; ++b) {
    uint32_t cp = from.toUnicode[b].value_or(0xFFFD);
    t[b * 2] = static_cast<uint8_t>(cp >> 8);
    t[b * 2 + 1] = static_cast<uint8_t>(cp);
  }
  return t;
}

// Row 0 is the row-number block itself; row 1 is all substitutes, for every high
// byte without a character of the page; each other high byte gets a row of its own.
std::vector<uint8_t> two_to_one(const Page &to) {
  std::set<unsigned> highs;
  for (const auto &[cp, b] : to.fromUnicode) highs.insert(cp >> 8);
  if (highs.size() > 254) fail("too many rows for CCSID " + std::to_string(to.ccsid));
  std::vector<uint8_t> t(256 + 256 * (1 + highs.size()), substitute(to));
  unsigned next = 2;
  for (unsigned h = 0; h < 256; ++h) t[h] = 1;
  for (unsigned h : highs) t[h] = static_cast<uint8_t>(next++);
  for (const auto &[cp, b] : to.fromUnicode) t[size_t{t[cp >> 8]} * 256 + (cp & 0xFF)] = b;
  return t;
}

}  // namespace

int main(int argc, char **argv) {
  if (argc != 4) fail("usage: gen_conv_tables <ccsid.tbl> <output directory> <stamp file>");
  std::ifstream in(argv[1]);
  if (!in) fail(std::string("cannot read ") + argv[1]);
  const std::string dir = argv[2];

  std::vector<Page> pages;
  std::set<unsigned> unicodeBases;
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string first;
    if (!(fields >> first) || first[0] == '#') {
      if (first.rfind("##", 0) == 0) break;  // the CCSID lines end at the first section
      continue;
    }
    if (first == "default") continue;
    unsigned base, dbcs, sbcs, charClass, encoding;
    if (!(fields >> base >> dbcs >> sbcs >> charClass >> encoding)) continue;
    unsigned ccsid = static_cast<unsigned>(std::stoul(first));
    if (encoding == 4 || encoding == 5) unicodeBases.insert(base);
    if (charClass == 1 && (encoding == 1 || encoding == 2) && sbcs == ccsid && base == ccsid) {
      Page p;
      p.ccsid = ccsid;
      p.encoding = encoding;
      pages.push_back(std::move(p));
    }
  }
  if (pages.empty()) fail("no single-byte pages");

  std::set<uint32_t> codePoints;
  for (Page &p : pages) {
    p.converter = find_converter(p.ccsid);
    read_forward(p);
    for (const auto &cp : p.toUnicode)
      if (cp) codePoints.insert(*cp);
  }
  for (Page &p : pages) read_backward(p, codePoints);

  for (const Page &from : pages)
    for (const Page &to : pages)
      if (from.ccsid != to.ccsid) write_table(dir, from.ccsid, to.ccsid, pair_table(from, to));
  for (unsigned u : unicodeBases) {
    for (const Page &p : pages) {
      write_table(dir, p.ccsid, u, one_to_two(p));
      write_table(dir, u, p.ccsid, two_to_one(p));
    }
  }

  std::ofstream stamp(argv[3], std::ios::trunc);
  stamp << pages.size() << " pages, " << unicodeBases.size() << " Unicode bases\n";
  return stamp.good() ? 0 : 1;
}
