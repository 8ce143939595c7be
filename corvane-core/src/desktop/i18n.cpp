// The two text tables and their lookups.

#include "desktop/i18n.h"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <array>

namespace corvane::desktop {

namespace {

using i18n::Entry;

// Keeps the native texts in two compile-time arrays of key and text rows, one per language, and
// finds them by binary search. A request runs from translate_with through translate and lookup to
// table, with fallbacks on the way, so a caller gets a string back even for an unknown key. The
// static_asserts below the tables prove the row order and matching keys that the search relies on,
// so no index is built at run time. The arrays are constant, so the lookups need no setup call.
// Locale::from_language_tag is the separate step that turns a language tag into the Locale they
// take.
constexpr std::array<Entry, i18n::kEntryCount> kEnglish{{
    {"app.about", "About Corvane"},
    {"app.hide", "Hide Corvane"},
    {"app.hideOthers", "Hide Others"},
    {"app.quit", "Quit Corvane"},
    {"app.services", "Services"},
    {"app.settings", "Settings..."},
    {"app.showAll", "Show All"},
    {"edit.copy", "Copy"},
    {"edit.cut", "Cut"},
    {"edit.paste", "Paste"},
    {"edit.redo", "Redo"},
    {"edit.selectAll", "Select All"},
    {"edit.title", "Edit"},
    {"edit.undo", "Undo"},
    {"file.closeWindow", "Close Window"},
    {"file.settings", "Settings..."},
    {"file.title", "File"},
    {"health.internetUnreachable.body",
     "Repeated direct connection checks to Cloudflare and Google failed. Check Wi-Fi, your VPN, firewall, or "
     "a "
     "network sign-in page. A network that blocks these checks can cause this warning."},
    {"health.internetUnreachable.title", "Internet may be unavailable"},
    {"health.localIpChanged.body",
     "Devices using the previous proxy address may lose access. Open Remote access settings and update their "
     "proxy or PAC address."},
    {"health.localIpChanged.title", "Local IP address changed"},
    {"health.networkChanged.body",
     "The default IPv4 route changed. If capture stopped after switching Wi-Fi or connecting a VPN, check "
     "the "
     "VPN routing and system proxy settings."},
    {"health.networkChanged.title", "Network route changed"},
    {"health.proxyStopped.body",
     "The proxy listener ended without a stop request. Restart the proxy from the toolbar; if it happens "
     "again, "
     "inspect the application logs."},
    {"health.proxyStopped.title", "Proxy stopped unexpectedly"},
    {"health.proxyUnresponsive.body",
     "The local proxy failed repeated HTTP health checks. Stop and restart the proxy. If this continues, "
     "check "
     "firewall or security software and application logs."},
    {"health.proxyUnresponsive.title", "Proxy is not responding"},
    {"health.recovered", "Recovered"},
    {"health.recoveryBody", "This check is passing again. Open Settings \u2192 Network health for details."},
    {"health.systemProxyChanged.body",
     "HTTP or HTTPS system proxy settings no longer point to Corvane, or automatic proxy configuration is "
     "enabled. Check your VPN, PAC configuration, or another proxy app, then restart capture if "
     "appropriate."},
    {"health.systemProxyChanged.title", "System proxy settings changed"},
    {"health.testBody",
     "Desktop notifications are working. Selected network health alerts will appear here."},
    {"health.testTitle", "Corvane network health"},
    {"help.about", "About Corvane"},
    {"help.title", "Help"},
    {"markers.added.body", "Corvane marked this point in the request list."},
    {"markers.added.title", "Marker {{number}} added"},
    {"markers.limitReached.body", "All {{max}} markers are in use. Remove one in Corvane to add another."},
    {"markers.limitReached.title", "Marker not added"},
    {"mcpCommand.failure",
     "Command installation did not complete. You can retry in Settings \u2192 MCP Server."},
    {"mcpCommand.install", "Install command"},
    {"mcpCommand.later", "Not now"},
    {"mcpCommand.prompt",
     "Install the corvane-mcp command for AI plugins? This creates /usr/local/bin/corvane-mcp pointing to "
     "this "
     "app. macOS will ask for administrator permission. You can also install or repair it later in Settings "
     "\u2192 MCP Server."},
    {"mcpCommand.success", "Command installed. Fully quit and reopen your AI client before reconnecting."},
    {"tools.blockList", "Block List"},
    {"tools.breakpoints", "Breakpoints"},
    {"tools.diff", "Diff"},
    {"tools.jsonTools", "JSON Tools"},
    {"tools.mapLocal", "Map Local"},
    {"tools.networkConditioning", "Network Conditioning"},
    {"tools.scripting", "Scripting"},
    {"tools.title", "Tools"},
    {"tray.addMarker", "Add Marker"},
    {"tray.openTools", "Open Tools"},
    {"tray.openWindow", "Open Corvane"},
    {"tray.quit", "Quit Corvane"},
    {"tray.settings", "Settings..."},
    {"tray.startProxy", "Start Proxy"},
    {"tray.stopProxy", "Stop Proxy"},
    {"tray.toggleTools", "Toggle Tools"},
    {"view.clearRequests", "Clear Requests"},
    {"view.title", "View"},
    {"view.toggleFullscreen", "Toggle Fullscreen"},
    {"window.minimize", "Minimize"},
    {"window.showAll", "Show All"},
    {"window.title", "Window"},
    {"window.zoom", "Zoom"},
    {"windowTitles.main", "HTTP/HTTPS Proxy Debugger"},
    {"windowTitles.settings", "Settings"},
    {"windowTitles.sslManager", "SSL Manager"},
    {"workspaces.switchScenario", "Switch Scenario"},
    {"workspaces.switchWorkspace", "Switch Workspace"},
    {"workspaces.title", "Workspaces"},
}};

constexpr std::array<Entry, i18n::kEntryCount> kFrench{{
    {"app.about", "\u00c0 propos de Corvane"},
    {"app.hide", "Masquer Corvane"},
    {"app.hideOthers", "Masquer les autres"},
    {"app.quit", "Quitter Corvane"},
    {"app.services", "Services"},
    {"app.settings", "R\u00e9glages..."},
    {"app.showAll", "Tout afficher"},
    {"edit.copy", "Copier"},
    {"edit.cut", "Couper"},
    {"edit.paste", "Coller"},
    {"edit.redo", "R\u00e9tablir"},
    {"edit.selectAll", "Tout s\u00e9lectionner"},
    {"edit.title", "\u00c9dition"},
    {"edit.undo", "Annuler"},
    {"file.closeWindow", "Fermer la fen\u00eatre"},
    {"file.settings", "R\u00e9glages..."},
    {"file.title", "Fichier"},
    {"health.internetUnreachable.body",
     "Les v\u00e9rifications r\u00e9p\u00e9t\u00e9es de connexion directe vers Cloudflare et Google ont "
     "\u00e9chou\u00e9. V\u00e9rifiez le Wi-Fi, votre VPN, le pare-feu ou une page de connexion au "
     "r\u00e9seau. "
     "Un r\u00e9seau qui bloque ces v\u00e9rifications peut provoquer cet avertissement."},
    {"health.internetUnreachable.title", "Internet est peut-\u00eatre indisponible"},
    {"health.localIpChanged.body",
     "Les appareils qui utilisent l\u2019ancienne adresse du proxy peuvent perdre l\u2019acc\u00e8s. Ouvrez "
     "les "
     "r\u00e9glages d\u2019acc\u00e8s \u00e0 distance et mettez \u00e0 jour leur adresse de proxy ou PAC."},
    {"health.localIpChanged.title", "Adresse IP locale modifi\u00e9e"},
    {"health.networkChanged.body",
     "La route IPv4 par d\u00e9faut a chang\u00e9. Si la capture s\u2019est arr\u00eat\u00e9e apr\u00e8s un "
     "changement de Wi-Fi ou la connexion d\u2019un VPN, v\u00e9rifiez le routage du VPN et les "
     "r\u00e9glages du "
     "proxy syst\u00e8me."},
    {"health.networkChanged.title", "Route r\u00e9seau modifi\u00e9e"},
    {"health.proxyStopped.body",
     "L\u2019\u00e9coute du proxy s\u2019est termin\u00e9e sans demande d\u2019arr\u00eat. Red\u00e9marrez "
     "le proxy "
     "depuis la barre d\u2019outils\u00a0; si cela se reproduit, consultez les journaux de "
     "l\u2019application."},
    {"health.proxyStopped.title", "Le proxy s\u2019est arr\u00eat\u00e9 de fa\u00e7on inattendue"},
    {"health.proxyUnresponsive.body",
     "Le proxy local a \u00e9chou\u00e9 \u00e0 plusieurs v\u00e9rifications HTTP. Arr\u00eatez puis "
     "red\u00e9marrez le proxy. Si cela continue, v\u00e9rifiez le pare-feu ou les logiciels de "
     "s\u00e9curit\u00e9 "
     "et les journaux de l\u2019application."},
    {"health.proxyUnresponsive.title", "Le proxy ne r\u00e9pond pas"},
    {"health.recovered", "R\u00e9tabli"},
    {"health.recoveryBody",
     "Cette v\u00e9rification r\u00e9ussit \u00e0 nouveau. Consultez R\u00e9glages \u2192 \u00c9tat du "
     "r\u00e9seau "
     "pour les d\u00e9tails."},
    {"health.systemProxyChanged.body",
     "Les r\u00e9glages du proxy syst\u00e8me HTTP ou HTTPS ne pointent plus vers Corvane, ou la "
     "configuration "
     "automatique du proxy est activ\u00e9e. V\u00e9rifiez votre VPN, la configuration PAC ou une autre "
     "application de proxy, puis relancez la capture si n\u00e9cessaire."},
    {"health.systemProxyChanged.title", "R\u00e9glages du proxy syst\u00e8me modifi\u00e9s"},
    {"health.testBody",
     "Les notifications syst\u00e8me fonctionnent. Les alertes r\u00e9seau s\u00e9lectionn\u00e9es "
     "appara\u00eetront ici."},
    {"health.testTitle", "\u00c9tat du r\u00e9seau Corvane"},
    {"help.about", "\u00c0 propos de Corvane"},
    {"help.title", "Aide"},
    {"markers.added.body", "Corvane a marqu\u00e9 ce point dans la liste des requ\u00eates."},
    {"markers.added.title", "Marqueur {{number}} ajout\u00e9"},
    {"markers.limitReached.body",
     "Les {{max}} marqueurs sont utilis\u00e9s. Supprimez-en un dans Corvane pour en ajouter un autre."},
    {"markers.limitReached.title", "Marqueur non ajout\u00e9"},
    {"mcpCommand.failure",
     "L\u2019installation de la commande n\u2019a pas abouti. R\u00e9essayez dans R\u00e9glages \u2192 "
     "Serveur "
     "MCP."},
    {"mcpCommand.install", "Installer la commande"},
    {"mcpCommand.later", "Plus tard"},
    {"mcpCommand.prompt",
     "Installer la commande corvane-mcp pour les extensions d\u2019IA\u00a0? Cela cr\u00e9e "
     "/usr/local/bin/corvane-mcp qui pointe vers cette application. macOS demandera l\u2019autorisation "
     "d\u2019un administrateur. Vous pouvez aussi l\u2019installer ou la r\u00e9parer plus tard dans "
     "R\u00e9glages \u2192 Serveur MCP."},
    {"mcpCommand.success",
     "Commande install\u00e9e. Quittez compl\u00e8tement votre client d\u2019IA et rouvrez-le avant de vous "
     "reconnecter."},
    {"tools.blockList", "Liste de blocage"},
    {"tools.breakpoints", "Points d\u2019arr\u00eat"},
    {"tools.diff", "Diff"},
    {"tools.jsonTools", "Outils JSON"},
    {"tools.mapLocal", "Map Local"},
    {"tools.networkConditioning", "Conditions r\u00e9seau"},
    {"tools.scripting", "Scripts"},
    {"tools.title", "Outils"},
    {"tray.addMarker", "Ajouter un marqueur"},
    {"tray.openTools", "Ouvrir les outils"},
    {"tray.openWindow", "Ouvrir Corvane"},
    {"tray.quit", "Quitter Corvane"},
    {"tray.settings", "R\u00e9glages..."},
    {"tray.startProxy", "D\u00e9marrer le proxy"},
    {"tray.stopProxy", "Arr\u00eater le proxy"},
    {"tray.toggleTools", "Afficher ou masquer les outils"},
    {"view.clearRequests", "Effacer les requ\u00eates"},
    {"view.title", "Pr\u00e9sentation"},
    {"view.toggleFullscreen", "Plein \u00e9cran"},
    {"window.minimize", "R\u00e9duire"},
    {"window.showAll", "Tout afficher"},
    {"window.title", "Fen\u00eatre"},
    {"window.zoom", "Zoom"},
    {"windowTitles.main", "D\u00e9bogueur de proxy HTTP/HTTPS"},
    {"windowTitles.settings", "R\u00e9glages"},
    {"windowTitles.sslManager", "Gestionnaire SSL"},
    {"workspaces.switchScenario", "Changer de sc\u00e9nario"},
    {"workspaces.switchWorkspace", "Changer d\u2019espace de travail"},
    {"workspaces.title", "Espaces de travail"},
}};

// The strict comparison rejects duplicate keys as well as disorder. It goes by bytes:
// "window.zoom" precedes "windowTitles.main" because '.' (0x2E) is below 'T' (0x54). It also
// catches a table with too few rows, since the array is then filled up with empty entries and an
// empty key is not greater than the real key before it.
constexpr bool sorted_by_key(const std::array<Entry, i18n::kEntryCount>& entries) {
  // Starts at 1 because each step looks back at entries[i - 1]. Checking neighbours is enough, as
  // the order is transitive.
  for (std::size_t i = 1; i < entries.size(); ++i)
    if (!(entries[i - 1].key < entries[i].key)) return false;
  return true;
}

// Compares row by row, so a key that is missing, added or misspelt in one language shows at the
// first differing position. Texts and their placeholders are not compared.
constexpr bool same_keys(const std::array<Entry, i18n::kEntryCount>& a,
                         const std::array<Entry, i18n::kEntryCount>& b) {
  // One bound serves both arrays because the parameter types fix them to the same kEntryCount.
  for (std::size_t i = 0; i < a.size(); ++i)
    if (a[i].key != b[i].key) return false;
  return true;
}

// The lookup bisects, so an unsorted or mismatched row would hide texts silently.
static_assert(sorted_by_key(kEnglish) && sorted_by_key(kFrench));
// Makes a key resolve in both languages or in neither, so changing the language cannot make a text
// disappear.
static_assert(same_keys(kEnglish, kFrench));

}  // namespace

std::optional<Locale> Locale::from_language_tag(std::string_view tag) {
  // Without a separator find_first_of gives npos and substr keeps the whole tag. "en-US" is cut at
  // index 2 to "en"; an empty tag stays empty.
  std::string_view prefix = tag.substr(0, tag.find_first_of("-_"));
  // Must come before the indexing below, which reads prefix[0] and prefix[1]. It also turns away
  // three-letter codes such as "fra".
  if (prefix.size() != 2) return std::nullopt;
  // Plain ASCII arithmetic, so the result does not depend on the C locale and bytes outside A to Z
  // pass through unchanged. For 'F' it computes 70 - 65 + 97 = 102, which is 'f'.
  auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
  char first = lower(prefix[0]);
  char second = lower(prefix[1]);
  if (first == 'e' && second == 'n') return Locale(English);
  if (first == 'f' && second == 'r') return Locale(French);
  // Leaves the choice of a default to the caller instead of silently picking English.
  return std::nullopt;
}

namespace i18n {

// The pointer leads to kEntryCount rows in static storage, so it stays valid for the whole run and
// is not to be freed. The length is not passed along; callers take it from kEntryCount.
const Entry* table(Locale locale) {
  return locale == Locale::French ? kFrench.data() : kEnglish.data();
}

// Relies on the byte order asserted above and needs about seven key comparisons for the 73 rows.
// The view it returns points into the table, so it outlives both arguments.
std::optional<std::string_view> lookup(Locale locale, std::string_view key) {
  const Entry* begin = table(locale);
  const Entry* end = begin + kEntryCount;
  // Gives the first row whose key is not less than the wanted one, which is not yet a match:
  // "app.foo" lands on "app.hide".
  const Entry* found =
      std::lower_bound(begin, end, key, [](const Entry& entry, std::string_view k) { return entry.key < k; });
  // The end test has to come first, because a key sorting after "workspaces.title" yields end,
  // which must not be dereferenced. The equality test then rejects a near miss.
  if (found == end || found->key != key) return std::nullopt;
  return found->text;
}

// On the last fallback the result is a view of the caller's own key, not of a table. A caller that
// builds the key in a temporary string must copy the result before that string goes away.
std::string_view translate(Locale locale, std::string_view key) {
  if (auto text = lookup(locale, key)) return *text;
  // Reached on every miss, so asking repeatedly for an unknown key writes a line each time. The
  // key and the locale code are logged to point at the row to look for.
  spdlog::error("Missing native menu translation for `{}` in `{}`", key, locale.code());
  if (auto text = lookup(Locale::English, key)) return *text;
  return key;
}

// Works in one pass from left to right, copying plain text and substituting as it goes. With
// number = "7", "Marker {{number}} added" becomes "Marker 7 added". The parameter views need to
// live only for the call, since their contents are copied into the result.
std::string translate_with(Locale locale, std::string_view key,
                           const std::vector<std::pair<std::string_view, std::string_view>>& parameters) {
  std::string_view tmpl = translate(locale, key);
  std::string out;
  // Only a first estimate: long values can still make the string grow.
  out.reserve(tmpl.size());
  // Everything in tmpl before cursor has already been written to out, in its original or replaced
  // form.
  std::size_t cursor = 0;
  while (true) {
    std::size_t open = tmpl.find("{{", cursor);
    if (open == std::string_view::npos) break;
    // Searched from the opening braces, which cannot themselves match, so "{{}}" is an empty name.
    std::size_t close = tmpl.find("}}", open);
    // Leaves cursor in front of the unclosed braces, so the final append copies them along with
    // the remaining text.
    if (close == std::string_view::npos) break;
    out.append(tmpl.substr(cursor, open - cursor));
    // Skips the two opening braces and stops before the closing ones. In "Marker {{number}} added"
    // open is 7 and close is 15, so the name is the 6 characters from index 9. Spaces inside the
    // braces would count as part of the name.
    std::string_view name = tmpl.substr(open + 2, close - open - 2);
    auto parameter =
        std::find_if(parameters.begin(), parameters.end(), [&](const auto& p) { return p.first == name; });
    // An unknown name is copied with its braces, so a missing parameter shows up in the text and
    // the rest is still filled in.
    if (parameter != parameters.end())
      out.append(parameter->second);
    else
      out.append(tmpl.substr(open, close + 2 - open));
    // Moves past the closing braces in the template, to 17 in the example above, so the loop
    // advances on every turn and ends.
    cursor = close + 2;
  }
  // Writes the tail after the last placeholder, or the whole text if there was none. When a
  // placeholder ends the template, cursor equals its size, for which substr returns an empty view
  // rather than throwing.
  out.append(tmpl.substr(cursor));
  return out;
}

}  // namespace i18n
}  // namespace corvane::desktop
