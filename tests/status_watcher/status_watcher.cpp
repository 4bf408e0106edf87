// A stand-in tray host on the session bus: owns org.kde.StatusNotifierWatcher, says a host is
// there, and prints "ready" once it holds the name and "item <bus name> <object path>" for every
// item that registers, so that a test can read the item's properties with gdbus.
#include <gio/gio.h>

#include <cstdio>
#include <string>
#include <vector>

namespace {

const char *kIntrospection = R"(<node>
  <interface name="org.kde.StatusNotifierWatcher">
    <method name="RegisterStatusNotifierItem"><arg name="service" type="s" direction="in"/></method>
    <method name="RegisterStatusNotifierHost"><arg name="service" type="s" direction="in"/></method>
    <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
    <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
    <property name="ProtocolVersion" type="i" access="read"/>
    <signal name="StatusNotifierItemRegistered"><arg type="s"/></signal>
    <signal name="StatusNotifierItemUnregistered"><arg type="s"/></signal>
    <signal name="StatusNotifierHostRegistered"/>
  </interface>
</node>)";

// Entries are the bus name and the object path joined with nothing between, such as
// ":1.42/StatusNotifierItem". The method and property handlers both run on the main loop's thread,
// so the list needs no lock.
std::vector<std::string> items;
GMainLoop *loop = nullptr;

// An item may register by object path or by bus name. "/tray/one" sent by ":1.42" prints "item
// :1.42 /tray/one"; "org.example.App" prints "item org.example.App /StatusNotifierItem", the
// default path.
void on_call(GDBusConnection *connection, const gchar *sender, const gchar *, const gchar *, const gchar *method,
             GVariant *parameters, GDBusMethodInvocation *invocation, gpointer) {
  if (g_strcmp0(method, "RegisterStatusNotifierItem") == 0) {
    const gchar *service = nullptr;
    g_variant_get(parameters, "(&s)", &service);
    std::string name = service[0] == '/' ? sender : service;
    std::string path = service[0] == '/' ? service : "/StatusNotifierItem";
    items.push_back(name + path);
    std::printf("item %s %s\n", name.c_str(), path.c_str());
    // Output to a pipe is buffered in blocks, so without the flush the reading test could wait for
    // a line already printed.
    std::fflush(stdout);
    g_dbus_connection_emit_signal(connection, nullptr, "/StatusNotifierWatcher", "org.kde.StatusNotifierWatcher",
                                  "StatusNotifierItemRegistered", g_variant_new("(s)", (name + path).c_str()), nullptr);
  }
  // Both declared methods end here. They have no out arguments, so a null value is the whole
  // reply, and a host registration does nothing more.
  g_dbus_method_invocation_return_value(invocation, nullptr);
}

GVariant *on_property(GDBusConnection *, const gchar *, const gchar *, const gchar *, const gchar *property, GError **,
                      gpointer) {
  if (g_strcmp0(property, "IsStatusNotifierHostRegistered") == 0) return g_variant_new_boolean(TRUE);
  if (g_strcmp0(property, "ProtocolVersion") == 0) return g_variant_new_int32(0);
  // What remains is RegisteredStatusNotifierItems. The builder is given its type up front, so an
  // empty list is still a valid "as" value.
  GVariantBuilder builder;
  g_variant_builder_init(&builder, G_VARIANT_TYPE("as"));
  for (const auto &item : items) g_variant_builder_add(&builder, "s", item.c_str());
  return g_variant_builder_end(&builder);
}

// The set handler is null because the introspection data declares each property read-only.
const GDBusInterfaceVTable kVTable = {on_call, on_property, nullptr, {}};

}  // namespace

int main() {
  GDBusNodeInfo *info = g_dbus_node_info_new_for_xml(kIntrospection, nullptr);
  loop = g_main_loop_new(nullptr, FALSE);
  // The object is registered once the bus is reached, before the name is acquired, so "ready"
  // means calls can already be answered. Losing the name, or failing to get it, ends the loop and
  // the program.
  g_bus_own_name(
      G_BUS_TYPE_SESSION, "org.kde.StatusNotifierWatcher", G_BUS_NAME_OWNER_FLAGS_NONE,
      +[](GDBusConnection *connection, const gchar *, gpointer data) {
        g_dbus_connection_register_object(connection, "/StatusNotifierWatcher",
                                          static_cast<GDBusNodeInfo *>(data)->interfaces[0], &kVTable, nullptr, nullptr,
                                          nullptr);
      },
      +[](GDBusConnection *, const gchar *, gpointer) {
        std::printf("ready\n");
        std::fflush(stdout);
      },
      +[](GDBusConnection *, const gchar *, gpointer) { g_main_loop_quit(loop); }, info, nullptr);
  g_main_loop_run(loop);
  return 0;
}
