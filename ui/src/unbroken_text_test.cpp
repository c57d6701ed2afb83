#include "ui/src/unbroken_text.h"

#include <gtest/gtest.h>
#include <pango/pangocairo.h>

#include <string>

namespace orvn::ui {
namespace {

// The glyphs Pango lays out beyond the text's own characters: a hyphen put
// in at each line break inside a word.
int InsertedGlyphs(const std::string& text, PangoAttrList* attrs) {
  PangoFontMap* fonts = pango_cairo_font_map_get_default();
  PangoContext* context = pango_font_map_create_context(fonts);
  PangoLayout* layout = pango_layout_new(context);
  pango_layout_set_text(layout, text.c_str(), -1);
  pango_layout_set_wrap(layout, PANGO_WRAP_WORD_CHAR);
  pango_layout_set_width(layout, 120 * PANGO_SCALE);
  if (attrs != nullptr) pango_layout_set_attributes(layout, attrs);
  int glyphs = 0;
  PangoLayoutIter* iter = pango_layout_get_iter(layout);
  do {
    PangoLayoutRun* run = pango_layout_iter_get_run_readonly(iter);
    if (run != nullptr) glyphs += run->glyphs->num_glyphs;
  } while (pango_layout_iter_next_run(iter));
  pango_layout_iter_free(iter);
  int lines = pango_layout_get_line_count(layout);
  g_object_unref(layout);
  g_object_unref(context);
  EXPECT_GT(lines, 2) << "the text must wrap for the check to mean anything";
  return glyphs - static_cast<int>(g_utf8_strlen(text.c_str(), -1));
}

TEST(UnbrokenTextTest, AnOriginWrapsWithoutInsertedHyphens) {
  const std::string origin = "https://" + std::string(60, 'x') + ".example:8443";
  // Without the attributes Pango inserts hyphens (this is what is mended).
  EXPECT_GT(InsertedGlyphs(origin, nullptr), 0);
  PangoAttrList* attrs = NoHyphensAttributes();
  EXPECT_EQ(InsertedGlyphs(origin, attrs), 0);
  pango_attr_list_unref(attrs);
}

}  // namespace
}  // namespace orvn::ui
