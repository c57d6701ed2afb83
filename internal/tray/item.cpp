/*
 * Publishes the tray item as an org.kde.StatusNotifierItem object on an sd-bus connection. Export
 * registers a vtable whose getters read this object's fields through the userdata pointer on every
 * host query, so the bus side keeps no copy. SetIcon and SetToolTip replace the stored pointer or
 * text and then send the matching New* signal so the host reads the property again. Signals go out
 * only after Export has succeeded. The icon is held by pointer, so the Pixmap passed in must stay
 * alive while the item refers to it.
 */
#include "internal/tray/item.h"

#include <utility>

namespace orvn::tray {

namespace {

constexpr char kInterface[] = "org.kde.StatusNotifierItem";

// One picture as a(iiay): a list holding this single size.
int AppendPixmaps(sd_bus_message* m, const Pixmap& icon) {
  // Each step runs only while r is non-negative, so the first sd-bus error is the one returned and
  // the later steps are skipped.
  int r = sd_bus_message_open_container(m, 'a', "(iiay)");
  if (r >= 0) r = sd_bus_message_open_container(m, 'r', "iiay");
  if (r >= 0) r = sd_bus_message_append(m, "ii", icon.width, icon.height);
  // For a 64 × 64 icon this is 64 × 64 × 4 = 16384 bytes, already in A, R, G, B order.
  if (r >= 0) r = sd_bus_message_append_array(m, 'y', icon.argb.data(), icon.argb.size());
  if (r >= 0) r = sd_bus_message_close_container(m);
  if (r >= 0) r = sd_bus_message_close_container(m);
  return r;
}

}  // namespace

struct StatusNotifierItem::Glue {
  // userdata is the `this` that Export gives to sd_bus_add_object_vtable.
  static const StatusNotifierItem& Self(void* userdata) {
    return *static_cast<const StatusNotifierItem*>(userdata);
  }

  static int Category(sd_bus*, const char*, const char*, const char*, sd_bus_message* reply,
                      void*, sd_bus_error*) {
    return sd_bus_message_append(reply, "s", "ApplicationStatus");
  }
  static int Id(sd_bus*, const char*, const char*, const char*, sd_bus_message* reply,
                void* userdata, sd_bus_error*) {
    return sd_bus_message_append(reply, "s", Self(userdata).look_.id.c_str());
  }
  static int Title(sd_bus*, const char*, const char*, const char*, sd_bus_message* reply,
                   void* userdata, sd_bus_error*) {
    return sd_bus_message_append(reply, "s", Self(userdata).look_.title.c_str());
  }
  static int Status(sd_bus*, const char*, const char*, const char*, sd_bus_message* reply, void*,
                    sd_bus_error*) {
    return sd_bus_message_append(reply, "s", "Active");
  }
  static int IconPixmap(sd_bus*, const char*, const char*, const char*, sd_bus_message* reply,
                        void* userdata, sd_bus_error*) {
    return AppendPixmaps(reply, *Self(userdata).icon_);
  }
  // (sa(iiay)ss): icon name, pictures, title, description. The text is the
  // title; the tooltip has no picture of its own.
  static int ToolTip(sd_bus*, const char*, const char*, const char*, sd_bus_message* reply,
                     void* userdata, sd_bus_error*) {
    int r = sd_bus_message_open_container(reply, 'r', "sa(iiay)ss");
    // An empty icon name and, below, an empty picture array leave the host nothing to draw in the
    // tooltip.
    if (r >= 0) r = sd_bus_message_append(reply, "s", "");
    if (r >= 0) r = sd_bus_message_open_container(reply, 'a', "(iiay)");
    if (r >= 0) r = sd_bus_message_close_container(reply);
    // The live tooltip text fills the title slot, and the description is left empty.
    if (r >= 0) r = sd_bus_message_append(reply, "ss", Self(userdata).tooltip_.c_str(), "");
    if (r >= 0) r = sd_bus_message_close_container(reply);
    return r;
  }
  static int Menu(sd_bus*, const char*, const char*, const char*, sd_bus_message* reply,
                  void* userdata, sd_bus_error*) {
    return sd_bus_message_append(reply, "o", Self(userdata).look_.menu_path.c_str());
  }
  static int ItemIsMenu(sd_bus*, const char*, const char*, const char*, sd_bus_message* reply,
                        void*, sd_bus_error*) {
    // The "b" type takes an int, so 1 means true.
    return sd_bus_message_append(reply, "b", 1);
  }

  // ContextMenu, Activate, SecondaryActivate (i x, i y) and Scroll (i delta,
  // s orientation): the host opens the menu by itself.
  static int Ignore(sd_bus_message* m, void*, sd_bus_error*) {
    // A null signature sends an empty reply, which matches the empty out-signatures in the vtable.
    return sd_bus_reply_method_return(m, nullptr);
  }

  static const sd_bus_vtable kVtable[];
};

// The properties marked CONST are never changed by this code. IconPixmap and ToolTip carry no flag
// because SetIcon and SetToolTip change them and announce it through NewIcon and NewToolTip.
const sd_bus_vtable StatusNotifierItem::Glue::kVtable[] = {
    SD_BUS_VTABLE_START(0),
    SD_BUS_PROPERTY("Category", "s", Category, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("Id", "s", Id, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("Title", "s", Title, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("Status", "s", Status, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("IconPixmap", "a(iiay)", IconPixmap, 0, 0),
    SD_BUS_PROPERTY("ToolTip", "(sa(iiay)ss)", ToolTip, 0, 0),
    SD_BUS_PROPERTY("Menu", "o", Menu, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("ItemIsMenu", "b", ItemIsMenu, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_METHOD_WITH_NAMES("ContextMenu", "ii", SD_BUS_PARAM(x) SD_BUS_PARAM(y), "", "", Ignore,
                             0),
    SD_BUS_METHOD_WITH_NAMES("Activate", "ii", SD_BUS_PARAM(x) SD_BUS_PARAM(y), "", "", Ignore,
                             0),
    SD_BUS_METHOD_WITH_NAMES("SecondaryActivate", "ii", SD_BUS_PARAM(x) SD_BUS_PARAM(y), "", "",
                             Ignore, 0),
    SD_BUS_METHOD_WITH_NAMES("Scroll", "is", SD_BUS_PARAM(delta) SD_BUS_PARAM(orientation), "",
                             "", Ignore, 0),
    SD_BUS_SIGNAL("NewTitle", "", 0),
    SD_BUS_SIGNAL("NewIcon", "", 0),
    SD_BUS_SIGNAL("NewToolTip", "", 0),
    SD_BUS_VTABLE_END,
};

StatusNotifierItem::StatusNotifierItem(ItemLook look, const Pixmap& icon, std::string tooltip)
    : look_(std::move(look)), icon_(&icon), tooltip_(std::move(tooltip)) {}

Err StatusNotifierItem::Export(sd_bus* bus, const char* path) {
  sd_bus_slot* slot = nullptr;
  // On failure nothing below runs, so bus_ stays null and later Set* calls send no signal.
  int r = sd_bus_add_object_vtable(bus, &slot, path, kInterface, Glue::kVtable, this);
  if (r < 0) return sdbus::ToError(r);
  // The slot is kept only after registration has succeeded.
  slot_.reset(slot);
  bus_ = bus;
  path_ = path;
  return std::nullopt;
}

void StatusNotifierItem::SetIcon(const Pixmap& icon) {
  // The comparison is by address, so passing the same static icon again sends no NewIcon.
  if (icon_ == &icon) return;
  icon_ = &icon;
  Emit("NewIcon");
}

void StatusNotifierItem::SetToolTip(std::string text) {
  // Setting the same text again sends no signal.
  if (tooltip_ == text) return;
  tooltip_ = std::move(text);
  Emit("NewToolTip");
}

// A lost signal only leaves the host showing the previous look until the
// next change, so a failure to send is not reported.
void StatusNotifierItem::Emit(const char* signal) {
  // The null signature sends the signal with no arguments, as the vtable declares.
  if (bus_ != nullptr) sd_bus_emit_signal(bus_, path_.c_str(), kInterface, signal, nullptr);
}

}  // namespace orvn::tray
