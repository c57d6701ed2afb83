/*
 * Checks the demo catalogue and Build: the twelve ids in listing order, the UTF-8 bytes of the
 * non-ASCII text, that Build returns exactly what each builder returns, that every label is a
 * complete ZPL text from 100 to 600 dpi, the message for unknown ids, and that renders on many
 * threads match a single-threaded render.
 */
#include "internal/demos/demos.h"

#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "internal/demos/labels.h"
#include "internal/demos/test_clock.h"

namespace orvn::demos {
namespace {

TEST(CatalogTest, TwelveDemosInListingOrder) {
  std::vector<std::string_view> ids;
  for (const Demo& d : Catalog) ids.push_back(d.ID);
  EXPECT_EQ(ids, (std::vector<std::string_view>{
                     "connectivity", "fonts", "barcodes_1d", "barcodes_2d", "graphics",
                     "dithered_logo", "price_tag", "fnsku", "fnsku_transparency", "shipping",
                     "caution_heavy", "mixed"}));
}

TEST(CatalogTest, SpecialCharactersAreUTF8) {
  // "4 × 2" plus the inch mark: the multiplication sign is U+00D7.
  EXPECT_EQ(Catalog[0].LabelSize, "4 \xC3\x97 2\"");
  EXPECT_EQ(Catalog[5].LabelSize, "3 \xC3\x97 2\"");
  EXPECT_EQ(Catalog[10].LabelSize, "4 \xC3\x97 6\" (landscape, 203 dpi only)");
  // Em dashes (U+2014).
  EXPECT_EQ(Catalog[7].Description,
            "FBA prep label \xE2\x80\x94 brand, title, FNSKU Code 128, condition");
  EXPECT_EQ(Catalog[10].Title, "Caution \xE2\x80\x94 heavy package");
  EXPECT_EQ(Catalog[11].Description, "Kitchen sink \xE2\x80\x94 text, barcodes, graphics, image");
}

TEST(BuildTest, RendersEveryCatalogueId) {
  FixedClock clock;
  struct Case {
    std::string_view id;
    std::string (*builder)(int);
  };
  const Case cases[] = {
      {"connectivity", connectivity},
      {"fonts", fonts},
      {"barcodes_1d", barcodes1D},
      {"barcodes_2d", barcodes2D},
      {"graphics", graphics},
      {"dithered_logo", ditheredLogo},
      {"price_tag", priceTag},
      {"fnsku", fnsku},
      {"fnsku_transparency", fnskuTransparency},
      {"shipping", shipping},
      {"caution_heavy", cautionHeavy},
      {"mixed", mixed},
  };
  // The cases are matched to Catalog by position, so a catalogue entry that is missing here or out
  // of order fails before any rendering.
  ASSERT_EQ(std::size(cases), Catalog.size());
  for (size_t i = 0; i < Catalog.size(); ++i) {
    ASSERT_EQ(cases[i].id, Catalog[i].ID);
    for (int dpi : {203, 300}) {
      Expected<std::string> zpl = Build(cases[i].id, dpi);
      ASSERT_TRUE(zpl) << cases[i].id << ": " << zpl.error().message();
      EXPECT_EQ(*zpl, cases[i].builder(dpi)) << cases[i].id;
    }
  }
  Expected<std::string> fonts203 = Build("fonts", 203);
  ASSERT_TRUE(fonts203);
  // At 203 dpi the 4 × 3 inch fonts label gets ^PW812 (4 × 203) and ^LL609 (3 × 203). rfind from
  // position 0 only matches at the start, so this is a starts-with check.
  EXPECT_EQ(fonts203->rfind("^XA\n^CI28\n^LT0\n^LH0,0\n^PW812\n^LL609\n", 0), 0u);
}

// Every label at every resolution from 100 to 600 dpi is whole: the last
// program opens with the frame and the text ends with the end of format.
// Only the FNSKU + Transparency text has a program (the logo's delete)
// before its label.
TEST(BuildTest, EveryLabelIsFramedAtEveryResolution) {
  FixedClock clock;
  for (const Demo& d : Catalog) {
    for (int dpi = 100; dpi <= 600; dpi += 50) {
      SCOPED_TRACE(std::string(d.ID) + " at " + std::to_string(dpi));
      Expected<std::string> zpl = Build(d.ID, dpi);
      ASSERT_TRUE(zpl);
      size_t programs = 0;
      // Stepping one past each hit counts every ^XA, so a second program anywhere in the text is
      // counted.
      for (size_t at = zpl->find("^XA"); at != std::string::npos; at = zpl->find("^XA", at + 1)) {
        ++programs;
      }
      EXPECT_EQ(programs, d.ID == "fnsku_transparency" ? 2u : 1u);
      // 22 is the length of the frame prefix: 4 + 6 + 5 + 7 characters. The last ^XA is used so
      // that the delete program before the Transparency label is skipped.
      EXPECT_EQ(zpl->compare(zpl->rfind("^XA"), 22, "^XA\n^CI28\n^LT0\n^LH0,0\n"), 0);
      // If ^XZ is missing, rfind returns npos, which never equals size - 4, so the check fails.
      EXPECT_EQ(zpl->rfind("^XZ\n"), zpl->size() - 4);
      EXPECT_EQ(zpl->find('\r'), std::string::npos);
    }
  }
}

TEST(BuildTest, UnknownIdsFailWithTheQuotedId) {
  struct Case {
    std::string_view id;
    const char* message;
  };
  for (const Case& c : {
           // The cases cover a case change, an empty id, a trailing space, a near spelling, and a
           // quote and newline, which the message shows escaped.
           Case{"Fonts", "demos: unknown demo id \"Fonts\""},
           Case{"", "demos: unknown demo id \"\""},
           Case{"fonts ", "demos: unknown demo id \"fonts \""},
           Case{"barcodes1D", "demos: unknown demo id \"barcodes1D\""},
           Case{"a\"b\n", "demos: unknown demo id \"a\\\"b\\n\""},
       }) {
    Expected<std::string> zpl = Build(c.id, 203);
    ASSERT_FALSE(zpl) << c.id;
    EXPECT_EQ(zpl.error().message(), c.message);
  }
}

TEST(BuildTest, ConcurrentRendersAreIdentical) {
  FixedClock clock;
  std::vector<std::string> ids;
  for (const Demo& d : Catalog) ids.emplace_back(d.ID);
  std::vector<std::string> want;
  // The expected texts are rendered first, on this thread, in catalogue order.
  for (const auto& id : ids) want.push_back(*Build(id, 300));

  constexpr int kThreads = 8;
  std::vector<std::vector<std::string>> got(kThreads);
  {
    // The jthreads join when this vector is destroyed at the end of the block, so every thread has
    // finished before got is read.
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        for (int round = 0; round < 20; ++round) {
          // Each thread appends only to its own got[t], so the threads share no output vector.
          for (const auto& id : ids) got[t].push_back(*Build(id, 300));
        }
      });
    }
  }
  for (int t = 0; t < kThreads; ++t) {
    ASSERT_EQ(got[t].size(), 20 * ids.size());
    // Each thread renders all ids in order, 20 times, so entry i belongs to id i % ids.size().
    // With 12 ids, entry 13 is the second round's "fonts".
    for (size_t i = 0; i < got[t].size(); ++i) EXPECT_EQ(got[t][i], want[i % ids.size()]);
  }
}

}  // namespace
}  // namespace orvn::demos
