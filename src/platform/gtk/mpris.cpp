/*
 * Puts the application on the D-Bus session bus as an MPRIS media player, so desktop media
 * controls can show what is playing and send play, pause and raise requests. Incoming calls and
 * property reads reach static GDBus callbacks, which receive the shared State as their user data
 * and either invoke the stored handlers or build a reply from the stored fields. In the other
 * direction, the setters update State first and then emit a change signal built from it. Signals
 * go out only while the bus name is held.
 */
#include "platform/gtk/mpris.h"

#include <gio/gio.h>

#include <cstdio>

namespace platform::gtk {
namespace {

constexpr const char *kObjectPath = "/org/mpris/MediaPlayer2";
constexpr const char *kRootInterface = "org.mpris.MediaPlayer2";
constexpr const char *kPlayerInterface = "org.mpris.MediaPlayer2.Player";
// The same object path is reported for whatever is playing, so clients cannot tell two tracks
// apart by the id alone.
constexpr const char *kTrackId = "/com/velthane/reader/track/current";

// The order of the two interfaces matters: bus_acquired registers interfaces[0] as the root
// interface and interfaces[1] as the player. Every property is read-only, which is why kVTable
// needs no setter.
constexpr const char *kIntrospection = R"(<node>
  <interface name="org.mpris.MediaPlayer2">
    <method name="Raise"/>
    <method name="Quit"/>
    <property name="CanQuit" type="b" access="read"/>
    <property name="CanRaise" type="b" access="read"/>
    <property name="HasTrackList" type="b" access="read"/>
    <property name="Identity" type="s" access="read"/>
    <property name="DesktopEntry" type="s" access="read"/>
    <property name="SupportedUriSchemes" type="as" access="read"/>
    <property name="SupportedMimeTypes" type="as" access="read"/>
  </interface>
  <interface name="org.mpris.MediaPlayer2.Player">
    <method name="Next"/>
    <method name="Previous"/>
    <method name="Pause"/>
    <method name="PlayPause"/>
    <method name="Stop"/>
    <method name="Play"/>
    <method name="Seek"><arg direction="in" name="Offset" type="x"/></method>
    <method name="SetPosition"><arg direction="in" name="TrackId" type="o"/><arg direction="in" name="Position" type="x"/></method>
    <method name="OpenUri"><arg direction="in" name="Uri" type="s"/></method>
    <signal name="Seeked"><arg name="Position" type="x"/></signal>
    <property name="PlaybackStatus" type="s" access="read"/>
    <property name="Rate" type="d" access="read"/>
    <property name="Metadata" type="a{sv}" access="read"/>
    <property name="Volume" type="d" access="read"/>
    <property name="Position" type="x" access="read"/>
    <property name="MinimumRate" type="d" access="read"/>
    <property name="MaximumRate" type="d" access="read"/>
    <property name="CanGoNext" type="b" access="read"/>
    <property name="CanGoPrevious" type="b" access="read"/>
    <property name="CanPlay" type="b" access="read"/>
    <property name="CanPause" type="b" access="read"/>
    <property name="CanSeek" type="b" access="read"/>
    <property name="CanControl" type="b" access="read"/>
  </interface>
</node>)";

const char *status_text(PlaybackState state) {
  switch (state) {
    case PlaybackState::Playing:
      return "Playing";
    case PlaybackState::Paused:
      return "Paused";
    case PlaybackState::Stopped:
      return "Stopped";
  }
  // Reached only if the value matches no enumerator, for example after a cast from an integer.
  return "Stopped";
}

}  // namespace

// Heap-allocated so its address stays fixed, because GDBus keeps a raw pointer to it as callback
// data from construction until the destructor withdraws the name and objects.
struct Mpris::State {
  Identity identity;
  MediaCommandHandler command;
  std::function<void()> raise;
  std::optional<MediaMetadata> metadata;
  PlaybackState playback = PlaybackState::Stopped;
  GDBusNodeInfo *node = nullptr;
  // Holds its own reference, taken in bus_acquired and released in the destructor; null until the
  // bus has been reached.
  GDBusConnection *connection = nullptr;
  // Zero in this id and the two below means nothing was obtained, and the destructor skips it.
  guint owner_id = 0;
  guint root_registration = 0;
  guint player_registration = 0;
  bool published = false;
  bool said_offline = false;

  // Returns a floating variant that the receiver takes over. With no metadata the result is an
  // empty dictionary rather than null, so the property always has a valid value.
  GVariant *metadata_variant() const {
    GVariantBuilder builder;
    g_variant_builder_init(&builder, G_VARIANT_TYPE("a{sv}"));
    if (metadata) {
      g_variant_builder_add(&builder, "{sv}", "mpris:trackid", g_variant_new_object_path(kTrackId));
      g_variant_builder_add(&builder, "{sv}", "xesam:title", g_variant_new_string(metadata->title.c_str()));
      // The artist is sent as a one-element string array, since xesam:artist has type "as" even
      // for a single name.
      const gchar *artists[] = {metadata->artist.c_str(), nullptr};
      g_variant_builder_add(&builder, "{sv}", "xesam:artist", g_variant_new_strv(artists, 1));
      if (metadata->art_url)
        g_variant_builder_add(&builder, "{sv}", "mpris:artUrl", g_variant_new_string(metadata->art_url->c_str()));
    }
    return g_variant_builder_end(&builder);
  }

  // Single source for both property reads and change signals, so the two cannot disagree. A null
  // result means the name is unknown; interfaces other than the root one are treated as the
  // player.
  GVariant *property(const gchar *interface, const gchar *name) const {
    std::string_view key(name);
    // Play and pause are offered exactly while metadata is set, whatever the playback state is.
    bool controllable = metadata.has_value();
    if (std::string_view(interface) == kRootInterface) {
      if (key == "CanQuit" || key == "HasTrackList") return g_variant_new_boolean(false);
      if (key == "CanRaise") return g_variant_new_boolean(true);
      if (key == "Identity") return g_variant_new_string(identity.identity.c_str());
      if (key == "DesktopEntry") return g_variant_new_string(identity.desktop_entry.c_str());
      if (key == "SupportedUriSchemes" || key == "SupportedMimeTypes") return g_variant_new_strv(nullptr, 0);
      return nullptr;
    }
    if (key == "PlaybackStatus") return g_variant_new_string(status_text(playback));
    if (key == "Rate" || key == "MinimumRate" || key == "MaximumRate" || key == "Volume")
      return g_variant_new_double(1.0);
    if (key == "Metadata") return metadata_variant();
    if (key == "Position") return g_variant_new_int64(0);
    if (key == "CanGoNext" || key == "CanGoPrevious" || key == "CanSeek") return g_variant_new_boolean(false);
    if (key == "CanPlay" || key == "CanPause") return g_variant_new_boolean(controllable);
    if (key == "CanControl") return g_variant_new_boolean(true);
    return nullptr;
  }

  // Each name must be one that property() knows for the player interface, because its result goes
  // into the dictionary without a null check. A change made before the name is acquired sends no
  // signal, but it stays in State and later reads return it.
  void properties_changed(std::initializer_list<const char *> names) {
    if (!connection || !published) return;
    GVariantBuilder changed;
    g_variant_builder_init(&changed, G_VARIANT_TYPE("a{sv}"));
    for (const char *name : names) g_variant_builder_add(&changed, "{sv}", name, property(kPlayerInterface, name));
    // A null destination broadcasts to all listeners. Passing &changed hands over the builder's
    // contents, and the null for "as" encodes an empty list of invalidated properties, since every
    // new value is included.
    g_dbus_connection_emit_signal(connection, nullptr, kObjectPath, "org.freedesktop.DBus.Properties",
                                  "PropertiesChanged", g_variant_new("(sa{sv}as)", kPlayerInterface, &changed, nullptr),
                                  nullptr);
  }

  void say_offline(const char *why) {
    if (said_offline) return;
    said_offline = true;
    std::fprintf(stderr, "[now-playing] media controls are unavailable: %s\n", why);
  }
};

namespace {

// Every call gets exactly one reply, including those with no effect here such as Quit, Next or
// Seek, so callers do not wait for a timeout. Raise runs its handler before replying, unlike the
// player commands.
void method_call(GDBusConnection *, const gchar *, const gchar *, const gchar *interface, const gchar *method,
                 GVariant *, GDBusMethodInvocation *invocation, gpointer data) {
  auto *state = static_cast<Mpris::State *>(data);
  std::string_view name(method);
  if (std::string_view(interface) == kRootInterface) {
    if (name == "Raise" && state->raise) state->raise();
    g_dbus_method_invocation_return_value(invocation, nullptr);
    return;
  }
  std::optional<MediaCommand> command;
  if (name == "Play") command = MediaCommand::Play;
  if (name == "Pause") command = MediaCommand::Pause;
  if (name == "PlayPause") command = MediaCommand::Toggle;
  // Answer first: the handler may send events and log, and the caller should not wait on that.
  g_dbus_method_invocation_return_value(invocation, nullptr);
  // Playback state is not touched here; clients see a change only once set_playback_state is
  // called.
  if (command && state->command) state->command(*command);
}

GVariant *get_property(GDBusConnection *, const gchar *, const gchar *, const gchar *interface, const gchar *name,
                       GError **error, gpointer data) {
  auto *value = static_cast<Mpris::State *>(data)->property(interface, name);
  // GDBus requires the error to be set whenever a getter returns null.
  if (!value) g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_PROPERTY, "No property %s", name);
  return value;
}

const GDBusInterfaceVTable kVTable = {method_call, get_property, nullptr, {}};

// GDBus calls this before requesting the name, so both objects already exist when clients see the
// name appear.
void bus_acquired(GDBusConnection *connection, const gchar *, gpointer data) {
  auto *state = static_cast<Mpris::State *>(data);
  state->connection = G_DBUS_CONNECTION(g_object_ref(connection));
  state->root_registration = g_dbus_connection_register_object(connection, kObjectPath, state->node->interfaces[0],
                                                               &kVTable, state, nullptr, nullptr);
  state->player_registration = g_dbus_connection_register_object(connection, kObjectPath, state->node->interfaces[1],
                                                                 &kVTable, state, nullptr, nullptr);
}

void name_acquired(GDBusConnection *, const gchar *, gpointer data) {
  static_cast<Mpris::State *>(data)->published = true;
}

// A null connection means the bus could not be reached or was closed; otherwise the name is held
// elsewhere. Clearing published stops change signals until name_acquired runs again.
void name_lost(GDBusConnection *connection, const gchar *, gpointer data) {
  auto *state = static_cast<Mpris::State *>(data);
  state->published = false;
  state->say_offline(connection ? "another player holds the bus name" : "no session bus");
}

}  // namespace

// Identity and node are filled in before the name is requested, since the request reads bus_name
// and bus_acquired reads the node. The callbacks arrive through the main loop, so published() is
// still false when construction ends.
Mpris::Mpris(Identity identity) : state_(std::make_unique<State>()) {
  state_->identity = std::move(identity);
  state_->node = g_dbus_node_info_new_for_xml(kIntrospection, nullptr);
  state_->owner_id = g_bus_own_name(G_BUS_TYPE_SESSION, state_->identity.bus_name.c_str(), G_BUS_NAME_OWNER_FLAGS_NONE,
                                    bus_acquired, name_acquired, name_lost, state_.get(), nullptr);
}

// Objects are unregistered while the connection reference is still held, and that reference is
// dropped afterwards. The checks let this work when the bus was never reached.
Mpris::~Mpris() {
  if (state_->owner_id) g_bus_unown_name(state_->owner_id);
  if (state_->connection) {
    if (state_->root_registration) g_dbus_connection_unregister_object(state_->connection, state_->root_registration);
    if (state_->player_registration)
      g_dbus_connection_unregister_object(state_->connection, state_->player_registration);
    g_object_unref(state_->connection);
  }
  if (state_->node) g_dbus_node_info_unref(state_->node);
}

void Mpris::on_command(MediaCommandHandler handler) { state_->command = std::move(handler); }
void Mpris::on_raise(std::function<void()> handler) { state_->raise = std::move(handler); }

// CanPlay and CanPause are announced too because they depend on whether metadata exists: passing
// nullopt sends an empty dictionary and false for both. The value is stored first, since the
// signal is built by reading it back.
void Mpris::set_metadata(std::optional<MediaMetadata> metadata) {
  state_->metadata = std::move(metadata);
  state_->properties_changed({"Metadata", "CanPlay", "CanPause"});
}

void Mpris::set_playback_state(PlaybackState state) {
  state_->playback = state;
  state_->properties_changed({"PlaybackStatus"});
}

PlaybackState Mpris::playback_state() const { return state_->playback; }
bool Mpris::published() const { return state_->published; }

}  // namespace platform::gtk
