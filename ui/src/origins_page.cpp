/*
 * Shows the origins the agent has approved as rows, each with a revoke button, and approves an
 * origin typed into the entry. Once the agent connection is set, refresh_origins_page asks
 * ListOrigins on a worker and show_origins rebuilds the rows on the main thread, but only for the
 * latest request. Approve and revoke also run on workers, mark their button busy, report a toast
 * and refresh the list. The private C++ state is built by placement new in init and destroyed in
 * finalize.
 */
#include "ui/src/origins_page.h"

#include <memory>
#include <new>
#include <optional>
#include <string>
#include <vector>

#include "ui/src/busy_button.h"
#include "ui/src/logging.h"
#include "ui/src/origin_text.h"
#include "ui/src/page_host.h"
#include "ui/src/template_children.h"
#include "ui/src/unbroken_text.h"

struct _TovkOriginsPage {
  AdwBin parent_instance;
  GtkWidget* origins_group;
  GtkWidget* empty_group;
  GtkWidget* add_origin_row;
  GtkWidget* add_origin_button;
};

// GObject hands this out as raw memory, so init constructs it in place and finalize runs its
// destructor.
struct TovkOriginsPagePrivate {
  // The rows the last successful refresh put into origins_group, in order.
  std::vector<orvn::ui::GRef<GtkWidget>> rows;
  // Empty until origins_page_set_agent; refresh and add do nothing while it is empty.
  std::optional<orvn::ui::AgentConnection> agent;
  // The list shows the reply of the last refresh asked for.
  uint64_t refresh_requests = 0;
};

G_DEFINE_FINAL_TYPE_WITH_PRIVATE(TovkOriginsPage, tovk_origins_page, ADW_TYPE_BIN)

namespace orvn::ui {
namespace {

constexpr std::string_view kModule = "origins";

constexpr orvn::ui::TemplateChild kChildren[] = {
    ORVN_CHILD(TovkOriginsPage, origins_group, adw_preferences_group_get_type),
    ORVN_CHILD(TovkOriginsPage, empty_group, adw_preferences_group_get_type),
    ORVN_CHILD(TovkOriginsPage, add_origin_row, adw_entry_row_get_type),
    ORVN_CHILD(TovkOriginsPage, add_origin_button, gtk_button_get_type),
};

TovkOriginsPagePrivate* Priv(TovkOriginsPage* page) {
  return static_cast<TovkOriginsPagePrivate*>(tovk_origins_page_get_instance_private(page));
}

// What a row's revoke button needs, owned by its "clicked" handler.
struct RevokeData {
  std::string origin;
  // Only a weak copy of this goes to the reply callback, so a pending Revoke does not keep the
  // page alive.
  GRef<TovkOriginsPage> page;
  AgentConnection agent;
};

void ShowList(TovkOriginsPage* page, bool list) {
  gtk_widget_set_visible(page->empty_group, !list);
  gtk_widget_set_visible(page->origins_group, list);
}

// Runs Revoke(origin) on a worker while the button spins. The origin is copied into the reply
// callback, and the page and button go in as weak references, because the row, its button and this
// RevokeData may be gone before the reply comes.
void revoke_origin(GtkButton* button, gpointer user_data) {
  auto* data = static_cast<RevokeData*>(user_data);
  const std::string& origin = data->origin;
  SetButtonBusy(GTK_WIDGET(button), true);
  call_agent_in_worker(
      data->agent, "Revoke", g_variant_new("(s)", origin.c_str()), "()",
      fmt::format("Revoke({})", origin),
      [origin, weak = GWeak<TovkOriginsPage>(data->page.get()),
       button = GWeak<GtkWidget>(GTK_WIDGET(button))](Result<VariantRef>& reply) {
        // The spinner stops and a failure is logged even when the page is gone; only the toast and
        // the refresh need the page.
        if (GRef<GtkWidget> b = button.Get()) SetButtonBusy(b.get(), false);
        if (!reply) LogF(Level::kError, kModule, "revoke({}): {:?}", origin, reply.error());
        GRef<TovkOriginsPage> page = weak.Get();
        if (!page) return;
        if (reply) {
          show_toast_for(GTK_WIDGET(page.get()), fmt::format("Revoked {}", origin));
        } else {
          show_toast_for(GTK_WIDGET(page.get()),
                         fmt::format("Could not revoke {}: {}", origin, reply.error()));
        }
        refresh_origins_page(page.get());
      });
}

GtkWidget* MakeOriginRow(TovkOriginsPage* page, const AgentConnection& agent, const char* origin,
                         const char* source, uint64_t approved_at) {
  GtkWidget* row = adw_action_row_new();
  // Texts from the agent are shown as they are, never read as markup.
  adw_preferences_row_set_use_markup(ADW_PREFERENCES_ROW(row), FALSE);
  adw_preferences_row_set_title(ADW_PREFERENCES_ROW(row), origin);
  adw_action_row_set_subtitle(ADW_ACTION_ROW(row), OriginSubtitle(approved_at, source).c_str());
  // A long origin wraps with no hyphen put in: it would show another site.
  WrapUnbrokenIn(row, origin);

  GtkWidget* button = gtk_button_new_from_icon_name("user-trash-symbolic");
  gtk_widget_set_tooltip_text(button, "Revoke this origin");
  // An icon button has no text of its own for screen readers.
  gtk_accessible_update_property(GTK_ACCESSIBLE(button), GTK_ACCESSIBLE_PROPERTY_LABEL,
                                 "Revoke this origin", -1);
  gtk_widget_add_css_class(button, "flat");
  gtk_widget_set_valign(button, GTK_ALIGN_CENTER);
  // Ownership passes to the handler: the destroy notify deletes the RevokeData when the handler
  // goes with its button.
  auto data =
      std::make_unique<RevokeData>(RevokeData{origin, GRef<TovkOriginsPage>::Share(page), agent});
  g_signal_connect_data(
      button, "clicked", G_CALLBACK(revoke_origin), data.release(),
      [](gpointer d, GClosure*) { delete static_cast<RevokeData*>(d); }, GConnectFlags(0));
  adw_action_row_add_suffix(ADW_ACTION_ROW(row), button);
  return row;
}

// The Add button and Enter in the entry both end in add_origin_from_entry, whose busy check stops
// a second approve while one runs.
void on_add_clicked(GtkButton*, gpointer page) { add_origin_from_entry(TOVK_ORIGINS_PAGE(page)); }

void on_entry_activated(AdwEntryRow*, gpointer page) {
  add_origin_from_entry(TOVK_ORIGINS_PAGE(page));
}

// The rows' buttons hold the page; letting the rows go here breaks that
// cycle when the window is destroyed.
void tovk_origins_page_dispose(GObject* object) {
  Priv(TOVK_ORIGINS_PAGE(object))->rows.clear();
  G_OBJECT_CLASS(tovk_origins_page_parent_class)->dispose(object);
}

void tovk_origins_page_finalize(GObject* object) {
  // Pairs with the placement new in tovk_origins_page_init; GObject frees the memory itself.
  Priv(TOVK_ORIGINS_PAGE(object))->~TovkOriginsPagePrivate();
  G_OBJECT_CLASS(tovk_origins_page_parent_class)->finalize(object);
}

}  // namespace

void origins_page_set_agent(TovkOriginsPage* page, const AgentConnection& agent) {
  if (!Priv(page)->agent) Priv(page)->agent = agent;
}

void wire_origins_page(TovkOriginsPage* page) {
  // Each handler holds its own reference to the page, dropped by this release when the handler is
  // destroyed.
  auto release = [](gpointer p, GClosure*) { g_object_unref(p); };
  g_signal_connect_data(page->add_origin_button, "clicked", G_CALLBACK(on_add_clicked),
                        g_object_ref(page), release, GConnectFlags(0));
  g_signal_connect_data(page->add_origin_row, "entry-activated", G_CALLBACK(on_entry_activated),
                        g_object_ref(page), release, GConnectFlags(0));
}

namespace {

// A failed reply leaves the old rows in origins_group but hides that group and shows the empty
// one. A good reply gives, per origin, its text, its source and its approval time, and the rows
// are rebuilt in that order.
void show_origins(TovkOriginsPage* page, Result<VariantRef>& reply) {
  TovkOriginsPagePrivate* priv = Priv(page);
  if (!reply) {
    LogF(Level::kWarn, kModule, "list_origins: {:?}", reply.error());
    ShowList(page, false);
    return;
  }
  for (const auto& row : priv->rows) {
    adw_preferences_group_remove(ADW_PREFERENCES_GROUP(page->origins_group), row.get());
  }
  priv->rows.clear();

  GVariantIter* iter = nullptr;
  g_variant_get(reply->get(), "(a(sst))", &iter);
  const char* origin = nullptr;
  const char* source = nullptr;
  guint64 approved_at = 0;
  // With &s the strings are borrowed from the reply and valid only until the next step;
  // MakeOriginRow copies them into the row and its RevokeData.
  while (g_variant_iter_loop(iter, "(&s&st)", &origin, &source, &approved_at)) {
    // The agent is set here: refresh_origins_page returns before asking when it is unset, and
    // nothing clears it.
    GtkWidget* row = MakeOriginRow(page, *priv->agent, origin, source, approved_at);
    adw_preferences_group_add(ADW_PREFERENCES_GROUP(page->origins_group), row);
    priv->rows.push_back(GRef<GtkWidget>::Share(row));
  }
  g_variant_iter_free(iter);
  ShowList(page, !priv->rows.empty());
}

}  // namespace

// Each call numbers its request and a reply is shown only if no later request was made: with
// refreshes 1 and 2 asked in that order, reply 1 is dropped whenever it arrives. A page destroyed
// meanwhile gets no reply.
void refresh_origins_page(TovkOriginsPage* page) {
  TovkOriginsPagePrivate* priv = Priv(page);
  if (!priv->agent) return;
  const uint64_t request = ++priv->refresh_requests;
  call_agent_in_worker(*priv->agent, "ListOrigins", nullptr, "(a(sst))", "ListOrigins",
                       [weak = GWeak<TovkOriginsPage>(page), request](Result<VariantRef>& reply) {
                         GRef<TovkOriginsPage> held = weak.Get();
                         if (!held || Priv(held.get())->refresh_requests != request) return;
                         show_origins(held.get(), reply);
                       });
}

// Nothing happens without an agent or while an approve is running, since the button stays busy
// until its reply.
void add_origin_from_entry(TovkOriginsPage* page) {
  TovkOriginsPagePrivate* priv = Priv(page);
  if (!priv->agent || ButtonBusy(page->add_origin_button)) return;
  std::string typed = gtk_editable_get_text(GTK_EDITABLE(page->add_origin_row));
  auto origin = ParseTypedOrigin(typed);
  if (!origin) {
    show_toast_for(
        GTK_WIDGET(page),
        fmt::format("Enter a full origin like {} (no path or trailing slash).", kExampleOrigin));
    return;
  }
  SetButtonBusy(page->add_origin_button, true);
  RunInWorker([conn = priv->agent->shared(), o = *origin] { return approve(conn.get(), o); },
              [weak = GWeak<TovkOriginsPage>(page), o = *origin](Status& done) {
                if (!done) LogF(Level::kError, kModule, "approve({}): {:?}", o, done.error());
                GRef<TovkOriginsPage> held = weak.Get();
                if (!held) return;
                TovkOriginsPage* page = held.get();
                SetButtonBusy(page->add_origin_button, false);
                if (!done) {
                  show_toast_for(GTK_WIDGET(page),
                                 fmt::format("Could not approve {}: {}", o, done.error()));
                  return;
                }
                // The entry is emptied only after success, so a rejected origin stays there to be
                // corrected.
                gtk_editable_set_text(GTK_EDITABLE(page->add_origin_row), "");
                show_toast_for(GTK_WIDGET(page), fmt::format("Approved {}", o));
                refresh_origins_page(page);
              });
}

}  // namespace orvn::ui

static void tovk_origins_page_class_init(TovkOriginsPageClass* klass) {
  G_OBJECT_CLASS(klass)->dispose = orvn::ui::tovk_origins_page_dispose;
  G_OBJECT_CLASS(klass)->finalize = orvn::ui::tovk_origins_page_finalize;
  orvn::ui::BindTemplate(GTK_WIDGET_CLASS(klass), "/com/orvenna/BrowserAgent/ui/origins_page.ui",
                         orvn::ui::kChildren);
}

// The private state is constructed before the template children are set up, so nothing can read it
// unbuilt.
static void tovk_origins_page_init(TovkOriginsPage* self) {
  new (tovk_origins_page_get_instance_private(self)) TovkOriginsPagePrivate();
  orvn::ui::InitTemplate(GTK_WIDGET(self), orvn::ui::kChildren);
}
