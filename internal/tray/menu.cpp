/*
 * Serves a fixed list of menu items as the com.canonical.dbusmenu interface through sd-bus. Export
 * registers Glue::kVtable with the DbusMenu as userdata. Each handler casts that back, reads its
 * arguments and checks ids against the root (0) and items_ through Find, then writes its reply
 * with the property and array helpers below. Every helper returns a negative sd-bus code and
 * appends nothing more once a step has failed. Click events are answered before on_click_ runs, so
 * the reply is already queued when the owner acts on the click.
 */
#include "internal/tray/menu.h"

#include <string_view>
#include <utility>
#include <variant>

namespace orvn::tray {

namespace {

// The layout revision that GetLayout sends; it stays 1 because items_ never changes after
// construction.
constexpr char kInterface[] = "com.canonical.dbusmenu";
constexpr uint32_t kRevision = 1;
// The value of the read-only Version property.
constexpr uint32_t kProtocolVersion = 3;

using Value = std::variant<std::string, bool>;
using Properties = std::vector<std::pair<std::string, Value>>;

// A node's properties: the root's (`item` null) or an item's. A tooltip is
// not part of the dbusmenu vocabulary; hosts that show none ignore it.
Properties PropertiesOf(const MenuItem* item) {
  // The root carries only children-display=submenu, which tells the host that its children form
  // the menu. A separator carries only its type, with no label and no enabled flag.
  if (item == nullptr) return {{"children-display", std::string("submenu")}};
  if (item->separator) return {{"type", std::string("separator")}};
  // A normal item always sends label and enabled, even when the label is empty. It sends a tooltip
  // only when one is set.
  Properties props{{"label", item->label}, {"enabled", item->enabled}};
  if (!item->tooltip.empty()) props.emplace_back("tooltip", item->tooltip);
  return props;
}

// The property names a caller asked for; an empty list asks for all.
struct NameFilter {
  std::vector<std::string> names;

  // Linear search over the requested names. A name asked for twice changes nothing, and a name
  // that no node has simply matches nothing.
  bool Wants(std::string_view name) const {
    if (names.empty()) return true;
    for (const auto& n : names) {
      if (n == name) return true;
    }
    return false;
  }
};

// Reads an "as" argument into `out`. The read loop ends when sd_bus_message_read returns 0 at the
// end of the array, and then the container is exited. On a negative result `out` may already hold
// some names.
int ReadStrings(sd_bus_message* m, std::vector<std::string>& out) {
  int r = sd_bus_message_enter_container(m, 'a', "s");
  if (r < 0) return r;
  const char* s = nullptr;
  while ((r = sd_bus_message_read(m, "s", &s)) > 0) out.emplace_back(s);
  if (r < 0) return r;
  return sd_bus_message_exit_container(m);
}

// Reads a whole "ai" array in one call. `size` counts bytes, so 12 bytes become 3 ids. An empty
// array gives an empty vector.
int ReadIds(sd_bus_message* m, std::vector<int32_t>& out) {
  const void* data = nullptr;
  size_t size = 0;
  int r = sd_bus_message_read_array(m, 'i', &data, &size);
  if (r < 0) return r;
  const auto* ids = static_cast<const int32_t*>(data);
  out.assign(ids, ids + size / sizeof(int32_t));
  return 0;
}

// Appends the ids as one fixed-size "ai" array. An empty vector gives an empty array, which
// AboutToShowGroup relies on.
int AppendIds(sd_bus_message* m, const std::vector<int32_t>& ids) {
  return sd_bus_message_append_array(m, 'i', ids.data(), ids.size() * sizeof(int32_t));
}

// Wraps the value in a variant of type "s" or "b". The bool is passed as the int 1 or 0 because
// sd-bus reads "b" varargs as int.
int AppendVariant(sd_bus_message* m, const Value& value) {
  if (const auto* s = std::get_if<std::string>(&value)) {
    return sd_bus_message_append(m, "v", "s", s->c_str());
  }
  return sd_bus_message_append(m, "v", "b", std::get<bool>(value) ? 1 : 0);
}

// Writes the a{sv} dictionary of the node's properties that pass the filter. A filter that matches
// nothing gives an empty dictionary. After the first failure the remaining entries are skipped and
// the dictionary is left open; the negative code goes back to the caller.
int AppendProperties(sd_bus_message* m, const MenuItem* item, const NameFilter& filter) {
  int r = sd_bus_message_open_container(m, 'a', "{sv}");
  for (const auto& [name, value] : PropertiesOf(item)) {
    if (r < 0 || !filter.Wants(name)) continue;
    r = sd_bus_message_open_container(m, 'e', "sv");
    if (r >= 0) r = sd_bus_message_append_basic(m, 's', name.c_str());
    if (r >= 0) r = AppendVariant(m, value);
    if (r >= 0) r = sd_bus_message_close_container(m);
  }
  if (r >= 0) r = sd_bus_message_close_container(m);
  return r;
}

// Answers `call` with a reply that `fill` writes.
template <typename Fill>
int Reply(sd_bus_message* call, Fill fill) {
  // Builds a method return for `call`, lets `fill` write its body and sends it. A null bus in
  // sd_bus_send means the bus the message belongs to. The function returns 1, which marks the call
  // as handled, or the first negative code.
  sd_bus_message* raw = nullptr;
  int r = sd_bus_message_new_method_return(call, &raw);
  if (r < 0) return r;
  sdbus::MessagePtr reply(raw);
  r = fill(raw);
  if (r >= 0) r = sd_bus_send(nullptr, raw, nullptr);
  return r < 0 ? r : 1;
}

// Sets an InvalidArgs error that names the id. sd_bus_error_setf returns a negative errno, and the
// handler passes it back so that sd-bus answers with the error.
int UnknownItem(sd_bus_error* error, int32_t id) {
  return sd_bus_error_setf(error, SD_BUS_ERROR_INVALID_ARGS, "No menu item with id %d", id);
}

}  // namespace

// Glue is a friend of DbusMenu, so its static handlers can reach items_, on_click_ and Find.
struct DbusMenu::Glue {
  static DbusMenu& Self(void* userdata) { return *static_cast<DbusMenu*>(userdata); }

  // Whether `id` names the root or an item.
  static bool Known(const DbusMenu& menu, int32_t id) {
    // Id 0 always counts as the root, even though no MenuItem carries it.
    return id == 0 || menu.Find(id) != nullptr;
  }

  // Whether an event is a click the owner wants to hear about.
  static bool IsClick(const DbusMenu& menu, int32_t id, std::string_view event) {
    const MenuItem* item = menu.Find(id);
    // Only "clicked" events count. Other event ids, and clicks on disabled items (such as a
    // header) or on separators, are accepted but never reach on_click_.
    return event == "clicked" && item != nullptr && item->enabled && !item->separator;
  }

  // One node as (ia{sv}av): the root (`item` null), with the items below it
  // unless `depth` is 0, or a single item.
  static int AppendNode(sd_bus_message* m, const DbusMenu& menu, const MenuItem* item,
                        int32_t depth, const NameFilter& filter) {
    // Writes the (ia{sv}av) structure, with id 0 for the root. Only the root gets children. Depth
    // 0 gives the root alone. Any other depth, including -1 for "all levels", lists every item,
    // each written with depth - 1. An item always has an empty child array, whatever the depth.
    int r = sd_bus_message_open_container(m, 'r', "ia{sv}av");
    if (r >= 0) r = sd_bus_message_append(m, "i", item == nullptr ? 0 : item->id);
    if (r >= 0) r = AppendProperties(m, item, filter);
    if (r >= 0) r = sd_bus_message_open_container(m, 'a', "v");
    if (item == nullptr && depth != 0) {
      for (const MenuItem& child : menu.items_) {
        if (r >= 0) r = sd_bus_message_open_container(m, 'v', "(ia{sv}av)");
        if (r >= 0) r = AppendNode(m, menu, &child, depth - 1, filter);
        if (r >= 0) r = sd_bus_message_close_container(m);
      }
    }
    if (r >= 0) r = sd_bus_message_close_container(m);
    if (r >= 0) r = sd_bus_message_close_container(m);
    return r;
  }

  // GetLayout(i parentId, i recursionDepth, as propertyNames) → (u, (ia{sv}av))
  static int GetLayout(sd_bus_message* m, void* userdata, sd_bus_error* error) {
    const DbusMenu& menu = Self(userdata);
    int32_t parent = 0, depth = 0;
    NameFilter filter;
    // A malformed call returns the negative code directly, and sd-bus answers it with an error.
    int r = sd_bus_message_read(m, "ii", &parent, &depth);
    if (r >= 0) r = ReadStrings(m, filter.names);
    if (r < 0) return r;
    if (!Known(menu, parent)) return UnknownItem(error, parent);
    // For parent 0 `node` is null, which AppendNode takes as the root. For an item id the layout
    // is that item alone, without children.
    const MenuItem* node = menu.Find(parent);
    return Reply(m, [&](sd_bus_message* reply) {
      int r2 = sd_bus_message_append(reply, "u", kRevision);
      return r2 < 0 ? r2 : AppendNode(reply, menu, node, depth, filter);
    });
  }

  // GetGroupProperties(ai ids, as propertyNames) → a(ia{sv}); no ids asks
  // for every item, unknown ids are left out.
  static int GetGroupProperties(sd_bus_message* m, void* userdata, sd_bus_error*) {
    const DbusMenu& menu = Self(userdata);
    std::vector<int32_t> ids;
    NameFilter filter;
    int r = ReadIds(m, ids);
    if (r >= 0) r = ReadStrings(m, filter.names);
    if (r < 0) return r;
    // An empty id list becomes every item's id in list order. The root is not added in that case.
    if (ids.empty()) {
      for (const MenuItem& item : menu.items_) ids.push_back(item.id);
    }
    return Reply(m, [&](sd_bus_message* reply) {
      int r2 = sd_bus_message_open_container(reply, 'a', "(ia{sv})");
      for (int32_t id : ids) {
        // Once r2 is negative the remaining ids are skipped, and the error reaches Reply.
        if (r2 < 0 || !Known(menu, id)) continue;
        r2 = sd_bus_message_open_container(reply, 'r', "ia{sv}");
        if (r2 >= 0) r2 = sd_bus_message_append(reply, "i", id);
        if (r2 >= 0) r2 = AppendProperties(reply, menu.Find(id), filter);
        if (r2 >= 0) r2 = sd_bus_message_close_container(reply);
      }
      if (r2 >= 0) r2 = sd_bus_message_close_container(reply);
      return r2;
    });
  }

  // GetProperty(i id, s name) → v
  static int GetProperty(sd_bus_message* m, void* userdata, sd_bus_error* error) {
    const DbusMenu& menu = Self(userdata);
    int32_t id = 0;
    const char* name = nullptr;
    int r = sd_bus_message_read(m, "is", &id, &name);
    if (r < 0) return r;
    if (!Known(menu, id)) return UnknownItem(error, id);
    // Looks the name up among the node's own properties. A name that exists only on other kinds of
    // nodes, such as "label" on a separator, therefore gets the InvalidArgs error below.
    for (const auto& property : PropertiesOf(menu.Find(id))) {
      if (property.first == name) {
        return Reply(m,
                     [&](sd_bus_message* reply) { return AppendVariant(reply, property.second); });
      }
    }
    return sd_bus_error_setf(error, SD_BUS_ERROR_INVALID_ARGS, "Menu item %d has no property %s",
                             id, name);
  }

  // Event(i id, s eventId, v data, u timestamp). The reply goes out before
  // the click is acted on.
  static int Event(sd_bus_message* m, void* userdata, sd_bus_error* error) {
    DbusMenu& menu = Self(userdata);
    int32_t id = 0;
    const char* event = nullptr;
    int r = sd_bus_message_read(m, "is", &id, &event);
    if (r < 0) return r;
    // An unknown id fails before any reply is sent and before any click is acted on.
    if (!Known(menu, id)) return UnknownItem(error, id);
    // Whether the event is a click is decided before replying. The reply is sent first so that it
    // is already queued if on_click_ ends the loop.
    bool click = IsClick(menu, id, event);
    // A null type string sends an empty reply body, which matches the method's empty output
    // signature.
    r = sd_bus_reply_method_return(m, nullptr);
    if (r < 0) return r;
    if (click) menu.on_click_(id);
    return 1;
  }

  // EventGroup(a(isvu) events) → ai idErrors: the ids that name no item.
  // Fails only when every event names an unknown item.
  static int EventGroup(sd_bus_message* m, void* userdata, sd_bus_error* error) {
    // Example: events for two clickable items and the unknown id 99 get the reply [99], and then
    // the two clicks run in order. Events only for the unknown ids 99 and 98 fail with an error
    // that names 99, and no click runs. An empty array gets an empty reply.
    DbusMenu& menu = Self(userdata);
    std::vector<int32_t> clicks, unknown;
    size_t events = 0;
    int r = sd_bus_message_enter_container(m, 'a', "(isvu)");
    if (r < 0) return r;
    // The loop ends when entering the next struct returns 0 at the end of the array. A malformed
    // event returns at once, before any click has run.
    while ((r = sd_bus_message_enter_container(m, 'r', "isvu")) > 0) {
      int32_t id = 0;
      const char* event = nullptr;
      r = sd_bus_message_read(m, "is", &id, &event);
      // The data variant and the timestamp are skipped, since only the id and the event name
      // decide what happens.
      if (r >= 0) r = sd_bus_message_skip(m, "vu");
      if (r >= 0) r = sd_bus_message_exit_container(m);
      if (r < 0) return r;
      ++events;
      if (!Known(menu, id)) {
        unknown.push_back(id);
      } else if (IsClick(menu, id, event)) {
        clicks.push_back(id);
      }
    }
    if (r < 0) return r;
    if (events > 0 && unknown.size() == events) return UnknownItem(error, unknown.front());
    r = Reply(m, [&](sd_bus_message* reply) { return AppendIds(reply, unknown); });
    if (r < 0) return r;
    for (int32_t id : clicks) menu.on_click_(id);
    return 1;
  }

  // AboutToShow(i id) → b needUpdate: the menu never needs refreshing.
  static int AboutToShow(sd_bus_message* m, void* userdata, sd_bus_error* error) {
    int32_t id = 0;
    int r = sd_bus_message_read(m, "i", &id);
    if (r < 0) return r;
    if (!Known(Self(userdata), id)) return UnknownItem(error, id);
    // Always answers false for a known id, because the items never change.
    return sd_bus_reply_method_return(m, "b", 0);
  }

  // AboutToShowGroup(ai ids) → (ai updatesNeeded, ai idErrors)
  static int AboutToShowGroup(sd_bus_message* m, void* userdata, sd_bus_error*) {
    // updatesNeeded is always empty. idErrors lists the unknown ids, duplicates included. Unlike
    // EventGroup, this call does not fail when every id is unknown.
    std::vector<int32_t> ids, unknown;
    int r = ReadIds(m, ids);
    if (r < 0) return r;
    for (int32_t id : ids) {
      if (!Known(Self(userdata), id)) unknown.push_back(id);
    }
    return Reply(m, [&](sd_bus_message* reply) {
      int r2 = AppendIds(reply, {});
      return r2 < 0 ? r2 : AppendIds(reply, unknown);
    });
  }

  // Getter for the Version property: it appends the constant to the property reply sd-bus is
  // building.
  static int Version(sd_bus*, const char*, const char*, const char*, sd_bus_message* reply, void*,
                     sd_bus_error*) {
    return sd_bus_message_append(reply, "u", kProtocolVersion);
  }

  static int Status(sd_bus*, const char*, const char*, const char*, sd_bus_message* reply, void*,
                    sd_bus_error*) {
    // Status is always "normal".
    return sd_bus_message_append(reply, "s", "normal");
  }

  static const sd_bus_vtable kVtable[];
};

// The methods, properties and signals of the dbusmenu interface. Both properties are marked
// constant, so they are never announced as changed. No DbusMenu code emits the two signals.
const sd_bus_vtable DbusMenu::Glue::kVtable[] = {
    SD_BUS_VTABLE_START(0),
    SD_BUS_METHOD_WITH_NAMES("GetLayout", "iias",
                             SD_BUS_PARAM(parentId) SD_BUS_PARAM(recursionDepth)
                                 SD_BUS_PARAM(propertyNames),
                             "u(ia{sv}av)", SD_BUS_PARAM(revision) SD_BUS_PARAM(layout),
                             GetLayout, 0),
    SD_BUS_METHOD_WITH_NAMES("GetGroupProperties", "aias",
                             SD_BUS_PARAM(ids) SD_BUS_PARAM(propertyNames), "a(ia{sv})",
                             SD_BUS_PARAM(properties), GetGroupProperties, 0),
    SD_BUS_METHOD_WITH_NAMES("GetProperty", "is", SD_BUS_PARAM(id) SD_BUS_PARAM(name), "v",
                             SD_BUS_PARAM(value), GetProperty, 0),
    SD_BUS_METHOD_WITH_NAMES("Event", "isvu",
                             SD_BUS_PARAM(id) SD_BUS_PARAM(eventId) SD_BUS_PARAM(data)
                                 SD_BUS_PARAM(timestamp),
                             "", "", Event, 0),
    SD_BUS_METHOD_WITH_NAMES("EventGroup", "a(isvu)", SD_BUS_PARAM(events), "ai",
                             SD_BUS_PARAM(idErrors), EventGroup, 0),
    SD_BUS_METHOD_WITH_NAMES("AboutToShow", "i", SD_BUS_PARAM(id), "b", SD_BUS_PARAM(needUpdate),
                             AboutToShow, 0),
    SD_BUS_METHOD_WITH_NAMES("AboutToShowGroup", "ai", SD_BUS_PARAM(ids), "aiai",
                             SD_BUS_PARAM(updatesNeeded) SD_BUS_PARAM(idErrors), AboutToShowGroup,
                             0),
    SD_BUS_PROPERTY("Version", "u", Version, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("Status", "s", Status, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_SIGNAL_WITH_NAMES("ItemsPropertiesUpdated", "a(ia{sv})a(ias)",
                             SD_BUS_PARAM(updatedProps) SD_BUS_PARAM(removedProps), 0),
    SD_BUS_SIGNAL_WITH_NAMES("LayoutUpdated", "ui", SD_BUS_PARAM(revision) SD_BUS_PARAM(parent),
                             0),
    SD_BUS_VTABLE_END,
};

// The items keep their order. That order is the display order in GetLayout and the default order
// in GetGroupProperties.
DbusMenu::DbusMenu(std::vector<MenuItem> items, std::function<void(int32_t)> on_click)
    : items_(std::move(items)), on_click_(std::move(on_click)) {}

Err DbusMenu::Export(sd_bus* bus, const char* path) {
  sd_bus_slot* slot = nullptr;
  // The bus keeps `this` as userdata, which is why DbusMenu cannot be copied and must stay at the
  // same address while it is exported.
  int r = sd_bus_add_object_vtable(bus, &slot, path, kInterface, Glue::kVtable, this);
  if (r < 0) return sdbus::ToError(r);
  // Keeping the slot keeps the object on the bus. When slot_ is released, the object is removed.
  slot_.reset(slot);
  return std::nullopt;
}

// Linear scan in list order; if ids repeat, the first match wins. With ids kept positive, 0 finds
// nothing, and Known treats that as the root.
const MenuItem* DbusMenu::Find(int32_t id) const {
  for (const MenuItem& item : items_) {
    if (item.id == id) return &item;
  }
  return nullptr;
}

}  // namespace orvn::tray
