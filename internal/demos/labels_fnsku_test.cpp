/*
 * Tests the two FNSKU labels and the transport-form helpers they use. The plain label is pinned
 * whole at 203 dpi and by ordered fragments at other resolutions. Crc16 and Base64Decode are
 * checked on small known inputs, and the embedded logo text must decode to the PNG file in the
 * assets directory. The Transparency label is checked for its exact text, and at every resolution
 * for the order delete program, ~DY download, label program. It is also checked for how its
 * barcode origin and Data Matrix module size follow the resolution.
 */
#include <fstream>
#include <iterator>
#include <vector>
#include <string>

#include <gtest/gtest.h>

#include "internal/demos/assets.h"
#include "internal/demos/labels.h"
#include "internal/demos/test_zpl.h"

namespace orvn::demos {
namespace {

// Brand and title are field blocks 47 mm wide, 375 dots at 203. Condition and expiry share one
// origin, one left-justified and one right-justified in the same block.
TEST(FnskuLabelTest, At203) {
  EXPECT_EQ(fnsku(203),
            "^XA\n^CI28\n^LT0\n^LH0,0\n^PW406\n^LL203\n"
            "^CF0,22\n^FO15,7^FB375,1,0,L,0^FDDemo Brand Co^FS\n"
            "^CF0,18\n^FO15,35^FB375,2,0,L,0^FDSample Product Title 250ml Variant^FS\n"
            "^FO47,99^BY2\n^BCN,55,Y,N,N^FDX001DEMO123^FS\n"
            "^CF0,17\n^FO15,171^FB375,1,0,L,0^FDNEW^FS\n"
            "^CF0,17\n^FO15,171^FB375,1,0,R,0^FDEXP 12/2026^FS\n"
            "^XZ\n");
}

// At 300 dpi the block width is 555 dots; the barcode keeps ^BY2, but its 7 mm height becomes 82
// dots.
TEST(FnskuLabelTest, OtherResolutions) {
  ExpectInOrder(fnsku(300),
                {"^PW600\n^LL300\n", "^CF0,33\n^FO23,11^FB555,1,0,L,0^FDDemo Brand Co^FS\n",
                 "^CF0,27\n^FO23,53^FB555,2,0,L,0^FDSample",
                 "^FO70,147^BY2\n^BCN,82,Y,N,N^FDX001DEMO123^FS\n",
                 "^CF0,25\n^FO23,253^FB555,1,0,L,0^FDNEW^FS\n",
                 "^CF0,25\n^FO23,253^FB555,1,0,R,0^FDEXP 12/2026^FS\n^XZ\n"});
  ExpectInOrder(fnsku(600), {"^PW1200\n^LL600\n", "^CF0,66\n^FO47,23^FB1110,1,",
                             "^CF0,54\n^FO47,106^FB1110,2,", "^FO141,295^BY2\n^BCN,165,",
                             "^CF0,51\n^FO47,507^FB1110,1,0,L,0^FDNEW",
                             "^CF0,51\n^FO47,507^FB1110,1,0,R,0^FDEXP"});
}

// "123456789" is the usual check string for CRC algorithms, so 0x31C3 pins down which variant
// Crc16 computes, and empty input must give 0. The Base64 cases cover no padding, one '=' and two,
// giving three, two and one bytes.
TEST(TransportFormTest, Crc16AndBase64) {
  EXPECT_EQ(Crc16("123456789"), 0x31C3);
  EXPECT_EQ(Crc16(""), 0);
  EXPECT_EQ(Base64Decode("TWFu"), "Man");
  EXPECT_EQ(Base64Decode("TWE="), "Ma");
  EXPECT_EQ(Base64Decode("TQ=="), "M");
}

// Reads the whole file as bytes. A file that cannot be opened gives an empty string, which the
// size assertion then catches.
std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Reads four bytes from `at`, most significant first, as PNG stores its integers; the caller must
// leave four bytes after `at`. For example, bytes 00 00 00 40 give 64.
uint32_t bigEndian32(const std::string& s, size_t at) {
  uint32_t v = 0;
  for (size_t i = 0; i < 4; ++i) v = (v << 8) | static_cast<uint8_t>(s[at + i]);
  return v;
}

TEST(TransparencyLogoTest, EmbeddedTextIsTheCommittedPNG) {
  const std::string png = readFile(ORVN_DEMO_ASSETS_DIR "/logo_t_64x64.png");
  // 3553 bytes is also the size field in the ~DY command below, which the label code derives from
  // the base64 length minus its padding.
  ASSERT_EQ(png.size(), 3553u);
  EXPECT_EQ(CheckTransportForm(assets::kLogoT64PNG), png);
  // Signature, then IHDR: 64 × 64, bit depth 8, colour type 2 (RGB, no
  // alpha).
  ASSERT_EQ(png.compare(0, 8, "\x89PNG\r\n\x1a\n"), 0);
  // After the 8-byte signature come the first chunk's 4-byte length and then its type at offset
  // 12. IHDR's width and height follow at 16 and 20, then the bit depth at 24 and the colour type
  // at 25.
  EXPECT_EQ(png.compare(12, 4, "IHDR"), 0);
  EXPECT_EQ(bigEndian32(png, 16), 64u);
  EXPECT_EQ(bigEndian32(png, 20), 64u);
  EXPECT_EQ(png[24], 8);
  EXPECT_EQ(png[25], 2);
}

// The barcode x is (406 − 290) / 2 − 7 = 51: the 2-inch width minus the symbol width, halved, then
// 1 mm (7.99 dots, written 7) to the left.
TEST(FnskuTransparencyLabelTest, At203) {
  const std::string zpl = fnskuTransparency(203);
  const std::string download =
      "~DYE:LOGO_T_64x64.PNG,p,p,3553,8,:B64:" + std::string(assets::kLogoT64PNG) + "\n";
  EXPECT_EQ(zpl,
            "^XA\n^IDE:LOGO_T*.PNG^FS\n^XZ\n" + download +
                "^XA\n^CI28\n^LT0\n^LH0,0\n^PW406\n^LL203\n"
                "^CF0,27\n^FO3,7^FB207,1,0,L,0^FDDemo Brand Co^FS\n"
                "^CF0,19\n^FO3,34^FB255,1,0,L,0^FDProduct Title Max Chars 29^FS\n"
                "^CF0,19\n^FO3,53^FB207,1,0,L,0^FD250ml^FS\n"
                "^CF0,19\n^FO3,72^FB207,1,0,L,0^FDNEW^FS\n"
                "^FO231,11^IME:LOGO_T_64x64.PNG^FS\n"
                "^A0B,14,14\n^FO295,11^FDDo Not Cover^FS\n"
                "^FO311,11^BXN,4,200^FDAZ:1008F3DE934BEC37AA919EF143^FS\n"
                "^FO51,106^BY2\n^BCN,59,Y,N,N^FDX001DEMO12^FS\n"
                "^FO3,171^A0N,19,19^FDEXP:31/06/28^FS\n"
                "^FO351,171^A0N,19,19^FDNEW^FS\n"
                "^XZ\n");
}

// The delete program, then the download command with exactly one line
// feed after its CRC, then the label: two programs, the download between
// them.
TEST(FnskuTransparencyLabelTest, DeleteDownloadThenLabel) {
  for (int dpi : {100, 203, 300, 600}) {
    SCOPED_TRACE(dpi);
    const std::string zpl = fnskuTransparency(dpi);
    std::vector<size_t> starts;
    for (size_t at = zpl.find("^XA"); at != std::string::npos; at = zpl.find("^XA", at + 1)) {
      starts.push_back(at);
    }
    // There are exactly two ^XA, one for the delete program and one for the label; the download
    // sits outside both.
    ASSERT_EQ(starts.size(), 2u);
    const size_t firstEnd = zpl.find("^XZ\n");
    const size_t download = zpl.find("~DY");
    ASSERT_LT(firstEnd, download);
    // The ~DY must start right after the first program's ^XZ and its line feed.
    EXPECT_EQ(download, firstEnd + 4);
    const size_t feed = zpl.find('\n', download);
    // The first line feed after ~DY ends the download and must be followed directly by the label's
    // ^XA, so a line feed inside the base64 text would fail here.
    EXPECT_EQ(feed + 1, starts[1]);
    const std::string_view tail = assets::kLogoT64PNG.substr(assets::kLogoT64PNG.size() - 4);
    // The five characters before that line feed must be ':' and the asset's last four characters,
    // so the command ends with the CRC and nothing else.
    EXPECT_EQ(zpl.substr(feed - 5, 5), std::string(":").append(tail));
    EXPECT_EQ(zpl.rfind("^XZ\n"), zpl.size() - 4);
    // No ^XZ lies between the first program's end and the final one, so the label program closes
    // the output.
    EXPECT_EQ(zpl.find("^XZ\n", firstEnd + 1), zpl.size() - 4);
  }
}

TEST(FnskuTransparencyLabelTest, BarcodeCentringAndModuleSize) {
  struct Case {
    int dpi;
    std::string barcode;   // origin and height of the FNSKU symbol
    int module;            // Data Matrix module size
  };
  // x = (inch(2) − 290) / 2 − mm(1). At 100 dpi that is (200 − 290) / 2 − 3 = −48, at 149 it is
  // (298 − 290) / 2 − 5 = −1, and at 150 it is (300 − 290) / 2 − 5 = 0, the first origin that is
  // not negative. Data Matrix modules switch from 4 to 6 at 300, so 299 still gets 4.
  for (const Case& c : {Case{100, "^FO-48,52^BY2\n^BCN,29,", 4},
                        Case{149, "^FO-1,78^BY2\n^BCN,", 4}, Case{150, "^FO0,", 4},
                        Case{203, "^FO51,106^BY2\n^BCN,59,", 4},
                        Case{299, "^BCN,88,", 4},
                        Case{300, "^FO144,157^BY2\n^BCN,88,Y,N,N^FDX001DEMO12^FS\n", 6},
                        Case{600, "^FO432,314^BY2\n^BCN,177,", 6}}) {
    SCOPED_TRACE(c.dpi);
    const std::string zpl = fnskuTransparency(c.dpi);
    // On failure only the last 300 characters are printed, where the barcode and footer sit,
    // rather than the long download text.
    EXPECT_NE(zpl.find(c.barcode), std::string::npos) << zpl.substr(zpl.size() - 300);
    EXPECT_NE(zpl.find("^BXN," + std::to_string(c.module) + ",200^"), std::string::npos);
  }
  // At 300 dpi the logo sits at 29 mm, which is 342 dots, and the rotated notice sits at 37 mm,
  // which is 437 dots.
  ExpectInOrder(fnskuTransparency(300),
                {"^PW600\n^LL300\n", "^CF0,41\n^FO5,11^FB307,1,0,L,0^FDDemo Brand Co",
                 "^CF0,29\n^FO5,50^FB377,1,", "^CF0,29\n^FO5,79^FB307,1,",
                 "^CF0,29\n^FO5,107^FB307,1,", "^FO342,17^IME:LOGO_T_64x64.PNG^FS\n",
                 "^A0B,21,21\n^FO437,17^FDDo Not Cover", "^FO460,17^BXN,6,200^",
                 "^FO5,252^A0N,29,29^FDEXP:31/06/28^FS\n",
                 "^FO519,252^A0N,29,29^FDNEW^FS\n^XZ\n"});
}

}  // namespace
}  // namespace orvn::demos
