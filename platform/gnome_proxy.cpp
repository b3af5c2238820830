#include "platform/gnome_proxy.h"

#define G_SETTINGS_ENABLE_BACKEND
#include <gio/gio.h>
#include <gio/gsettingsbackend.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <string>

#include "platform/debug.h"
#include "platform/sanitizer_hooks.h"

namespace platform {

namespace {

constexpr char kProxySchema[] = "org.gnome.system.proxy";
constexpr char kHttpSchema[] = "org.gnome.system.proxy.http";
constexpr char kHttpsSchema[] = "org.gnome.system.proxy.https";

struct GObjectUnref {
  void operator()(gpointer object) const { g_object_unref(object); }
};
struct SchemaUnref {
  void operator()(GSettingsSchema* schema) const { g_settings_schema_unref(schema); }
};
struct ErrorFree {
  void operator()(GError* error) const { g_error_free(error); }
};
using SettingsPtr = std::unique_ptr<GSettings, GObjectUnref>;
using SchemaPtr = std::unique_ptr<GSettingsSchema, SchemaUnref>;

// Looked up first: g_settings_new on a schema that is not installed aborts
// the process.
SchemaPtr LookupSchema(const char* id) {
  GSettingsSchemaSource* source = g_settings_schema_source_get_default();
  if (source == nullptr) return nullptr;
  return SchemaPtr(g_settings_schema_source_lookup(source, id, TRUE));
}

bool DefaultBackendIsDconf() {
  GSettingsBackend* backend = g_settings_backend_get_default();
  if (backend == nullptr) return false;
  const bool dconf = std::strcmp(G_OBJECT_TYPE_NAME(backend), "DConfSettingsBackend") == 0;
  g_object_unref(backend);
  return dconf;
}

// The two settings objects and their schemas, or nothing when the settings
// can't be used here.
struct GnomeSettings {
  SchemaPtr proxySchema, httpSchema, httpsSchema;
  SettingsPtr proxy, http, https;

  bool Open() {
    if (!GnomeProxySettingsAvailable()) return false;
    proxySchema = LookupSchema(kProxySchema);
    httpSchema = LookupSchema(kHttpSchema);
    httpsSchema = LookupSchema(kHttpsSchema);
    if (!proxySchema || !httpSchema || !httpsSchema) return false;
    proxy.reset(g_settings_new_full(proxySchema.get(), nullptr, nullptr));
    http.reset(g_settings_new_full(httpSchema.get(), nullptr, nullptr));
    https.reset(g_settings_new_full(httpsSchema.get(), nullptr, nullptr));
    return proxy && http && https;
  }

  // The settings object and key name of one of the six keys; false for any
  // other name.
  bool Find(const std::string& name, GSettings** settings, GSettingsSchema** schema,
            std::string* key) const {
    if (name == kGnomeMode || name == kGnomeIgnoreHosts) {
      *settings = proxy.get();
      *schema = proxySchema.get();
      *key = name;
      return true;
    }
    if (name == kGnomeHttpHost || name == kGnomeHttpPort) {
      *settings = http.get();
      *schema = httpSchema.get();
      *key = name.substr(std::strlen("http."));
      return true;
    }
    if (name == kGnomeHttpsHost || name == kGnomeHttpsPort) {
      *settings = https.get();
      *schema = httpsSchema.get();
      *key = name.substr(std::strlen("https."));
      return true;
    }
    return false;
  }
};

// Sets or resets one key; false when the text is no valid value of it.
bool WriteGnomeKey(GSettings* settings, GSettingsSchema* schema, const std::string& key,
                   const std::optional<std::string>& value) {
  if (!g_settings_schema_has_key(schema, key.c_str())) return false;
  if (!value) {
    g_settings_reset(settings, key.c_str());
    return true;
  }
  GSettingsSchemaKey* schemaKey = g_settings_schema_get_key(schema, key.c_str());
  GError* parseError = nullptr;
  GVariant* parsed = g_variant_parse(g_settings_schema_key_get_value_type(schemaKey),
                                     value->c_str(), nullptr, nullptr, &parseError);
  std::unique_ptr<GError, ErrorFree> errorOwner(parseError);
  bool ok = false;
  if (parsed != nullptr) {
    g_variant_ref_sink(parsed);
    // GSettings treats a value out of the key's range as a programming error
    // and complains loudly; it is checked here instead.
    ok = g_settings_schema_key_range_check(schemaKey, parsed) &&
         g_settings_set_value(settings, key.c_str(), parsed);
    g_variant_unref(parsed);
  }
  g_settings_schema_key_unref(schemaKey);
  return ok;
}

}  // namespace

bool GnomeProxySettingsAvailable() {
  if (!LookupSchema(kProxySchema) || !LookupSchema(kHttpSchema) || !LookupSchema(kHttpsSchema)) {
    return false;
  }
  return !DefaultBackendIsDconf() || SessionBusKnown();
}

int ReadGnomeProxy(DesktopProxyValues* values) {
  GnomeSettings gnome;
  if (!gnome.Open()) return ENOENT;
  DesktopProxyValues read;
  for (const char* name : {kGnomeMode, kGnomeIgnoreHosts, kGnomeHttpHost, kGnomeHttpPort,
                           kGnomeHttpsHost, kGnomeHttpsPort}) {
    GSettings* settings = nullptr;
    GSettingsSchema* schema = nullptr;
    std::string key;
    gnome.Find(name, &settings, &schema, &key);
    GVariant* value = g_settings_get_user_value(settings, key.c_str());
    if (value == nullptr) {
      read[name] = std::nullopt;
      continue;
    }
    gchar* text = g_variant_print(value, TRUE);
    read[name] = std::string(text);
    g_free(text);
    g_variant_unref(value);
  }
  *values = std::move(read);
  return 0;
}

int WriteGnomeProxy(const DesktopProxyValues& values) {
  GnomeSettings gnome;
  if (!gnome.Open()) return ENOENT;
  int result = 0;
  // Each object's keys change together; the http and https objects go first.
  g_settings_delay(gnome.http.get());
  g_settings_delay(gnome.https.get());
  g_settings_delay(gnome.proxy.get());
  for (const auto& [name, value] : values) {
    GSettings* settings = nullptr;
    GSettingsSchema* schema = nullptr;
    std::string key;
    if (!gnome.Find(name, &settings, &schema, &key) ||
        !WriteGnomeKey(settings, schema, key, value)) {
      WriteDebugLine("WriteGnomeProxy() - no valid value for " + name);
      result = EINVAL;
    }
  }
  g_settings_apply(gnome.http.get());
  g_settings_apply(gnome.https.get());
  g_settings_apply(gnome.proxy.get());
  // Writes go to the store asynchronously; the caller goes on (or ends the
  // process) only once they are there.
  g_settings_sync();
  if (g_settings_get_has_unapplied(gnome.http.get()) ||
      g_settings_get_has_unapplied(gnome.https.get()) ||
      g_settings_get_has_unapplied(gnome.proxy.get())) {
    result = EIO;
  }
  return result;
}

}  // namespace platform
