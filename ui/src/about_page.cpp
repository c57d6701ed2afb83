/*
 * A libadwaita page built from a template that shows this application's version and the agent's
 * version, opens two project links and saves the agent's print history. Agent calls run on a
 * worker through a shared connection. Their completions hold only weak references and check the
 * page is still alive before touching it. The C++ state lives in the GObject private area: it is
 * constructed in init and destroyed in finalize. wire_about_page must run first, because refresh
 * and the download button do nothing without a connection.
 */
#include "ui/src/about_page.h"

#include <fmt/format.h>
#include <sys/stat.h>

#include <ctime>
#include <new>
#include <optional>

#include "internal/common/fileutil.h"
#include "ui/src/busy_button.h"
#include "ui/src/logging.h"
#include "ui/src/page_host.h"
#include "ui/src/save_dialog.h"
#include "ui/src/save_file.h"
#include "ui/src/template_children.h"

// The widget fields are filled from the template by InitTemplate, as listed in kChildren.
struct _TovkAboutPage {
  AdwBin parent_instance;
  GtkWidget* agent_version_row;
  GtkWidget* ui_version_row;
  GtkWidget* downloads_row;
  GtkWidget* protocol_row;
  GtkWidget* download_logs_button;
  GtkWidget* downloads_button;
  GtkWidget* protocol_button;
};

// GObject hands out raw memory for this area, so it is built with placement new in init and its
// destructor is called by hand in finalize.
struct TovkAboutPagePrivate {
  std::optional<orvn::ui::AgentConnection> agent;
  // Each refresh takes a new number. A reply carrying an older number is dropped, so a slow
  // earlier reply cannot overwrite a newer one.
  uint64_t refresh_requests = 0;  // the version shown is the last one asked for
};

G_DEFINE_FINAL_TYPE_WITH_PRIVATE(TovkAboutPage, tovk_about_page, ADW_TYPE_BIN)

namespace orvn::ui {
namespace {

constexpr std::string_view kModule = "about";
constexpr const char* kUiVersion = "2.6.0";
constexpr const char* kDownloadsAddress = "https://orvenna.com/downloads";
constexpr const char* kProtocolAddress = "https://orvenna.com/docs/protocol";

// Each entry ties a widget field to its expected type; BindTemplate and InitTemplate both use this
// list.
constexpr orvn::ui::TemplateChild kChildren[] = {
    ORVN_CHILD(TovkAboutPage, agent_version_row, adw_action_row_get_type),
    ORVN_CHILD(TovkAboutPage, ui_version_row, adw_action_row_get_type),
    ORVN_CHILD(TovkAboutPage, downloads_row, adw_action_row_get_type),
    ORVN_CHILD(TovkAboutPage, protocol_row, adw_action_row_get_type),
    ORVN_CHILD(TovkAboutPage, download_logs_button, gtk_button_get_type),
    ORVN_CHILD(TovkAboutPage, downloads_button, gtk_button_get_type),
    ORVN_CHILD(TovkAboutPage, protocol_button, gtk_button_get_type),
};

TovkAboutPagePrivate* Priv(TovkAboutPage* page) {
  return static_cast<TovkAboutPagePrivate*>(tovk_about_page_get_instance_private(page));
}

// Starts xdg-open on `address` without waiting for it (GLib reaps it).
Status open_url(const char* address) {
  const char* argv[] = {"xdg-open", address, nullptr};
  GError* error = nullptr;
  if (!g_spawn_async(nullptr, const_cast<char**>(argv), nullptr, G_SPAWN_SEARCH_PATH, nullptr,
                     nullptr, nullptr, &error)) {
    ErrorChain e = ErrorChain::FromGError(error);
    g_clear_error(&error);
    return e;
  }
  return Done{};
}

// The address is one of the static constants passed as signal data in wire_about_page.
void open_project_link(GtkButton*, gpointer address) {
  auto* url = static_cast<const char*>(address);
  if (auto opened = open_url(url); !opened) {
    LogF(Level::kWarn, kModule, "xdg-open {}: {}", url, opened.error());
  }
}

void save_zpl_history(TovkAboutPage* page, const SaveChoice& choice, const std::string& history) {
  // A dialog that was cancelled ends here without any message.
  if (!choice.accepted) return;
  if (!choice.path) {
    show_toast_for(GTK_WIDGET(page), "Couldn't resolve destination path.");
    return;
  }
  auto content = ReadFile(history);
  Status saved = Done{};
  if (!content) {
    int err = content.error().sys_errno();
    // An error with errno 0 keeps its own message instead of becoming an OS error.
    saved = err != 0 ? ErrorChain::Os(err) : ErrorChain(content.error().message());
  } else {
    saved = SaveUserFile(*choice.path, *content, history);
  }
  if (!saved) {
    LogF(Level::kWarn, kModule, "copy zpl-history: {}", saved.error());
    show_toast_for(GTK_WIDGET(page), fmt::format("Could not save log: {}", saved.error()));
    return;
  }
  // The byte count is the size of the history as it was read, not of the written file.
  show_toast_for(GTK_WIDGET(page),
                 fmt::format("Saved {} bytes to {}", content->size(), *choice.path));
}

void offer_zpl_history(TovkAboutPage* page, Result<std::string>& path);

// The agent is asked for its history's path on a worker.
void download_zpl_history(GtkButton* button, gpointer data) {
  auto* page = TOVK_ABOUT_PAGE(data);
  TovkAboutPagePrivate* priv = Priv(page);
  // A page not yet wired to an agent ignores the click.
  if (!priv->agent) return;
  SetButtonBusy(GTK_WIDGET(button), true);
  // The worker captures only the shared connection. The completion holds weak references to the
  // button and the page, so it never keeps them alive and skips any that have been destroyed in
  // the meantime.
  RunInWorker([conn = priv->agent->shared()] { return get_zpl_log_path(conn.get()); },
              [weak = GWeak<TovkAboutPage>(page),
               button = GWeak<GtkWidget>(GTK_WIDGET(button))](Result<std::string>& path) {
                if (GRef<GtkWidget> b = button.Get()) SetButtonBusy(b.get(), false);
                if (GRef<TovkAboutPage> held = weak.Get()) offer_zpl_history(held.get(), path);
              });
}

void offer_zpl_history(TovkAboutPage* page, Result<std::string>& path) {
  // A failed call and an empty path both give the same message.
  if (!path || path->empty()) {
    show_toast_for(GTK_WIDGET(page), "Agent doesn't expose a log path (older agent?).");
    return;
  }
  struct stat st {};
  // If stat fails, the history file does not exist yet, so there is nothing to offer.
  if (stat(path->c_str(), &st) != 0) {
    show_toast_for(GTK_WIDGET(page), "No ZPL printed yet — nothing to download.");
    return;
  }
  // A strong reference keeps the page alive while the save dialog is open, and the path is copied
  // into the callback.
  GRef<TovkAboutPage> ref = GRef<TovkAboutPage>::Share(page);
  ChooseSaveFile(GTK_WIDGET(page), "Save ZPL history", ZplHistoryFileName(time(nullptr)),
                 [ref, history = *path](const SaveChoice& choice) {
                   save_zpl_history(ref.get(), choice, history);
                 });
}

void tovk_about_page_finalize(GObject* object) {
  Priv(TOVK_ABOUT_PAGE(object))->~TovkAboutPagePrivate();
  G_OBJECT_CLASS(tovk_about_page_parent_class)->finalize(object);
}

}  // namespace

std::string ZplHistoryFileName(int64_t unix_seconds) {
  // Negative times are clamped to 0. For example, 0 gives tovk-zpl-history-19700101-0000.jsonl and
  // 86400 gives tovk-zpl-history-19700102-0000.jsonl.
  time_t secs = static_cast<time_t>(unix_seconds < 0 ? 0 : unix_seconds);
  std::tm utc{};
  gmtime_r(&secs, &utc);
  return fmt::format("tovk-zpl-history-{:04}{:02}{:02}-{:02}{:02}.jsonl", utc.tm_year + 1900,
                     utc.tm_mon + 1, utc.tm_mday, utc.tm_hour, utc.tm_min);
}

void wire_about_page(TovkAboutPage* page, const AgentConnection& agent) {
  // A later call keeps the stored connection and does not replace it with the new one.
  if (!Priv(page)->agent) Priv(page)->agent = agent;
  // The version comes from the agent: shown as it is, never as markup.
  adw_preferences_row_set_use_markup(ADW_PREFERENCES_ROW(page->agent_version_row), FALSE);
  // Each link row is activated through its button (a click on the row, the
  // keyboard, a screen reader's action), which opens the page once.
  g_signal_connect_data(page->downloads_button, "clicked", G_CALLBACK(open_project_link),
                        const_cast<char*>(kDownloadsAddress), nullptr, GConnectFlags(0));
  // The addresses are static constants that live as long as the program, so no destroy notify is
  // given.
  g_signal_connect_data(page->protocol_button, "clicked", G_CALLBACK(open_project_link),
                        const_cast<char*>(kProtocolAddress), nullptr, GConnectFlags(0));
  // The handler holds a reference to the page, which its destroy notify drops when the handler is
  // disconnected.
  g_signal_connect_data(page->download_logs_button, "clicked", G_CALLBACK(download_zpl_history),
                        g_object_ref(page), [](gpointer p, GClosure*) { g_object_unref(p); },
                        GConnectFlags(0));
  refresh_about_page(page);
}

void refresh_about_page(TovkAboutPage* page) {
  // This application's version is set right away and needs no agent.
  adw_action_row_set_subtitle(ADW_ACTION_ROW(page->ui_version_row), kUiVersion);
  TovkAboutPagePrivate* priv = Priv(page);
  if (!priv->agent) return;
  const uint64_t request = ++priv->refresh_requests;
  RunInWorker([conn = priv->agent->shared()] { return get_version(conn.get()); },
              [weak = GWeak<TovkAboutPage>(page), request](Result<std::string>& version) {
                GRef<TovkAboutPage> held = weak.Get();
                if (!held || Priv(held.get())->refresh_requests != request) return;
                adw_action_row_set_subtitle(ADW_ACTION_ROW(held.get()->agent_version_row),
                                            version ? version->c_str() : "(agent not running)");
              });
}

}  // namespace orvn::ui

static void tovk_about_page_class_init(TovkAboutPageClass* klass) {
  // finalize destroys the C++ private state before chaining up to the parent's finalize.
  G_OBJECT_CLASS(klass)->finalize = orvn::ui::tovk_about_page_finalize;
  orvn::ui::BindTemplate(GTK_WIDGET_CLASS(klass), "/com/orvenna/BrowserAgent/ui/about_page.ui",
                         orvn::ui::kChildren);
}

static void tovk_about_page_init(TovkAboutPage* self) {
  // The private state is constructed before the template's children are bound.
  new (tovk_about_page_get_instance_private(self)) TovkAboutPagePrivate();
  orvn::ui::InitTemplate(GTK_WIDGET(self), orvn::ui::kChildren);
}
