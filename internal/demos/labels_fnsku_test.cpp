#include <string>

#include <gtest/gtest.h>

#include "internal/demos/labels.h"
#include "internal/demos/test_zpl.h"

namespace orvn::demos {
namespace {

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

}  // namespace
}  // namespace orvn::demos
