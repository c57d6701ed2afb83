/*
 * Keeps the agent connection and the main window as private data of the application type; that
 * data is built by placement new in init and destroyed by hand in finalize. Start-up stores the
 * connection once through application_set_agent. Each activation then presents the window, which
 * is created from that connection on the first activation. The two accessors return null while
 * their slot is still empty.
 */
#include "ui/src/application.h"

#include <new>
#include <optional>

#include "ui/src/window.h"

struct _TovkApplication {
  AdwApplication parent_instance;
};

// These members are C++ objects with constructors and destructors, which GObject's private storage
// does not run, so init builds this struct in place and finalize calls its destructor explicitly.
struct TovkApplicationPrivate {
  std::optional<orvn::ui::AgentConnection> agent;
  orvn::ui::GRef<TovkWindow> window;
};

G_DEFINE_FINAL_TYPE_WITH_PRIVATE(TovkApplication, tovk_application, ADW_TYPE_APPLICATION)

namespace orvn::ui {
namespace {

TovkApplicationPrivate* Priv(TovkApplication* app) {
  return static_cast<TovkApplicationPrivate*>(tovk_application_get_instance_private(app));
}

// The window is built on the first call only; the application keeps its own reference, so later
// activations present the same window.
TovkWindow* main_window(TovkApplication* app) {
  TovkApplicationPrivate* priv = Priv(app);
  if (!priv->window) {
    TovkWindow* window = create_window(GTK_APPLICATION(app), *priv->agent);
    priv->window = GRef<TovkWindow>::Share(window);
  }
  return priv->window.get();
}

void tovk_application_activate(GApplication* gapp) {
  // The parent's activate runs first, before the window is presented.
  G_APPLICATION_CLASS(tovk_application_parent_class)->activate(gapp);
  auto* app = TOVK_APPLICATION(gapp);
  // g_error aborts the process: an activation before start-up stored the connection is treated as
  // a programming error, not handled.
  if (!Priv(app)->agent) g_error("agent set in main");
  gtk_window_present(GTK_WINDOW(main_window(app)));
}

void tovk_application_finalize(GObject* object) {
  Priv(TOVK_APPLICATION(object))->~TovkApplicationPrivate();
  G_OBJECT_CLASS(tovk_application_parent_class)->finalize(object);
}

}  // namespace

TovkApplication* tovk_application_new() {
  return TOVK_APPLICATION(g_object_new(TOVK_TYPE_APPLICATION, "application-id", kApplicationId,
                                       "flags", G_APPLICATION_DEFAULT_FLAGS, nullptr));
}

void application_set_agent(TovkApplication* app, const AgentConnection& agent) {
  // Only the first store counts; a later call leaves the connection that is already held.
  if (!Priv(app)->agent) Priv(app)->agent = agent;
}

const AgentConnection* application_agent(TovkApplication* app) {
  const auto& agent = Priv(app)->agent;
  return agent ? &*agent : nullptr;
}

TovkPageHost* application_window(TovkApplication* app) {
  TovkWindow* window = Priv(app)->window.get();
  return window != nullptr ? TOVK_PAGE_HOST(window) : nullptr;
}

}  // namespace orvn::ui

static void tovk_application_class_init(TovkApplicationClass* klass) {
  G_APPLICATION_CLASS(klass)->activate = orvn::ui::tovk_application_activate;
  G_OBJECT_CLASS(klass)->finalize = orvn::ui::tovk_application_finalize;
}

static void tovk_application_init(TovkApplication* self) {
  new (tovk_application_get_instance_private(self)) TovkApplicationPrivate();
}
