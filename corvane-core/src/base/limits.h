#pragma once
// What a peer, a tunnel or a body may cost the proxy: sizes, counts and time limits by side, each
// default written once here. Code reads them from the k...Limits instances; a part that takes a
// limit through its options (so a test can lower it) starts that option from the default here.
//
// Time limits count time spent waiting on the network only: a breakpoint pause or a delay rule
// issues no read, so it never counts. They keep a silent, trickling or forgotten connection from
// holding a slot for ever (every local app shares 127.0.0.1, and so one per-address cap).
//
// Includes nothing of the proxy or the state, so that every module can read it.

#include <chrono>
#include <cstddef>
#include <cstdint>

namespace corvane::base {

// Connections from browsers, apps and devices.
struct ClientLimits {
  // Bytes of a request head (start line, fields and their line ends), and as many again for a
  // trailer section; a longer one is refused as too large.
  std::size_t head_bytes = 417'792;
  // Header lines of a request head, and of a trailer section; more is refused as too large.
  std::size_t max_header_count = 100;
  // A request head must be complete this long after its first byte (a new connection's first head
  // counts from the accept); a head that runs out gets 408.
  std::chrono::seconds head_timeout{30};
  // A keep-alive connection may sit between requests this long before it is closed quietly.
  std::chrono::seconds idle_timeout{120};
  // The PROXY v1 line, where the listener requires one, must be read this long after the accept.
  std::chrono::seconds proxy_prelude_timeout{3};
  // How long, and how much, a closing connection still reads what the client sends, so the answer
  // already written is not lost to a reset caused by unread bytes. 0 bytes skips the drain.
  std::chrono::milliseconds linger_timeout{500};
  std::size_t linger_bytes = 256 * 1024;
  // Concurrent connections from one address, so one misbehaving client (or a request loop through
  // the proxy itself) cannot take every descriptor. At the cap a newcomer is admitted by closing
  // the connection that has waited longest for a request head, and refused when none waits.
  std::size_t max_per_address_connection_count = 256;
  // Remote devices remembered. Past it each new one evicts the device seen least recently,
  // preferring one whose name the user never changed, so a stream of distinct addresses (PROXY
  // sources, say) cannot grow the list for ever.
  std::size_t max_remote_device_count = 1000;
  // The header list one HTTP/2 header block of a decrypted client connection may carry, the
  // SETTINGS_MAX_HEADER_LIST_SIZE the proxy advertises. Counted as RFC 9113 (6.5.2) counts it, name
  // plus value plus 32 per field, while the block is decoded: a few bytes of HPACK can name one
  // table entry thousands of times. A block past it resets its stream and is neither kept nor sent on.
  std::uint32_t http2_header_list_bytes = 262'144;
};

// Connections to origins and parent proxies, and the pool that keeps them.
struct UpstreamLimits {
  // Bytes of an answer head, and as many again for a trailer section; a longer one is refused as
  // too large.
  std::size_t head_bytes = 417'792;
  // Header lines of an answer head, and of a trailer section; more is refused as too large.
  std::size_t max_header_count = 100;
  // The answer's head must be complete this long after the request was written.
  std::chrono::seconds head_timeout{300};
  // The lookup of a direct connect.
  std::chrono::seconds dns_timeout{10};
  // All attempts of one direct connect together.
  std::chrono::seconds connect_timeout{20};
  // The TLS handshake with an origin, once its TCP connection stands: an origin that accepts and
  // never answers the ClientHello would otherwise hold the exchange and its connect permits.
  std::chrono::seconds tls_handshake_timeout{10};
  // Resolving a parent proxy's name and connecting to it.
  std::chrono::seconds parent_connect_timeout{30};
  // The whole CONNECT exchange or SOCKS5 negotiation with a parent proxy.
  std::chrono::seconds parent_handshake_timeout{15};
  // The longest CONNECT reply head read from a parent proxy, final blank line included.
  std::size_t parent_connect_head_bytes = 8192;
  // Connection set-ups (resolve and connect) in progress, in all and towards one origin. A set-up
  // holds its permits until the connection is ready or has failed, never for the connection's life.
  std::size_t max_connecting_count = 128;
  std::size_t max_connecting_per_origin_count = 4;
  // Times an exchange the origin never saw (a refused stream, or one queued past a GOAWAY) is sent
  // again, each time on the session opened after the refusal. An origin that ends every connection
  // after so many requests (nginx: 1000) refuses all the streams queued past them at once; 16 sends
  // carry a burst of 16 such budgets, while an origin that refuses everything still gets an answer.
  std::size_t max_unprocessed_resend_count = 16;
  // A pooled connection (or HTTP/2 session) unused this long is dropped.
  std::chrono::seconds pool_idle_timeout{90};
  // Idle HTTP/1.1 connections the pool keeps per origin and settings generation; a check-in past it
  // drops the oldest.
  std::size_t max_pool_idle_per_key_count = 8;
  // A pre-warm (a tunnel's first upstream connection, opened in the background) gives up after this
  // long, so a silent origin never keeps its gate.
  std::chrono::seconds prewarm_timeout{10};
  // The same bound on an origin's HTTP/2 answer heads and trailers, advertised to it: a block past
  // it resets the stream, and the exchange fails as a bad answer.
  std::uint32_t http2_header_list_bytes = 262'144;
};

// CONNECT tunnels, upgraded (WebSocket) tunnels and intercepted tunnels.
struct TunnelLimits {
  // Each direction of a raw tunnel copies through one buffer of this size, allocated with the
  // tunnel. 64 KiB moves about four times the bytes per second of 8 KiB over loopback
  // (bench/tunnel_bench.cpp), for 128 KiB per open tunnel.
  std::size_t buffer_bytes = 65536;
  // Tunnels open at once: a quarter of the soft open-file limit, within these bounds, so tunnels
  // cannot starve the process of descriptors.
  std::size_t min_open_count = 64;
  std::size_t max_open_count = 8192;
  // The soft open-file limit counted when it cannot be read.
  std::size_t assumed_open_file_count = 256;
  // A raw tunnel that carries no byte either way for this long is closed (squid's read_timeout).
  // When every slot is held, the tunnel quiet longest (raw or intercepted) is closed to admit a new
  // one, so one client holding many silent tunnels cannot lock every other client out.
  std::chrono::seconds raw_idle_timeout{900};
  // A CONNECT that finds every slot held takes the one seat past them while it dials, and closes
  // the quietest tunnel only once its own origin connection stands. A newcomer that finds the seat
  // taken looks again this often, for at most this long, before it is refused.
  std::chrono::milliseconds seat_poll_ms{5};
  std::chrono::milliseconds seat_wait_ms{10000};
  // An upgraded tunnel (WebSocket or another protocol after a 101, or an HTTP/2 extended CONNECT)
  // that forwards nothing either way for this long is closed. Such tunnels count in the same slots
  // and are closed for a newcomer as raw ones are.
  std::chrono::seconds upgrade_idle_timeout{300};
  // An intercepted tunnel's TLS handshake with the client (its ClientHello included) must be done
  // this long after the origin check; a client that stalls in it is closed.
  std::chrono::seconds tls_handshake_timeout{10};
  // A decrypted HTTP/2 connection must send its preface and SETTINGS this long after the handshake.
  std::chrono::seconds http2_preface_timeout{10};
  // A decrypted HTTP/2 connection with no stream open is closed (GOAWAY) after this long, as an
  // idle keep-alive connection is. Decrypted HTTP/1.1 takes the client limits' head and idle
  // limits and the body limits' read limit, as the plain path does.
  std::chrono::seconds http2_idle_timeout{120};
  // WebSocket frames the traffic store keeps per request; past it the oldest is dropped.
  std::size_t max_websocket_frame_count = 5000;
};

// Request and response bodies, on both sides, and the captured copies of them.
struct BodyLimits {
  // The most a request or response body may hold when a step needs it whole (50 MiB).
  std::uint64_t buffered_bytes = 52'428'800;
  // A body read that brings no byte for this long ends the body. Each read starts the limit again,
  // so a long body that arrives slowly but steadily is never cut.
  std::chrono::seconds idle_read_timeout{300};
  // A streamed body keeps its copy for the traffic store only up to this size: one byte more and no
  // copy is kept at all, while every byte is still forwarded.
  std::size_t capture_bytes = 10'485'760;
  // Frames of a streamed answer read ahead of a slow client; the origin is read again only when one
  // was taken.
  std::size_t max_read_ahead_frame_count = 8;
  // Bytes of one streamed answer held for its client (read from the origin, not yet written to the
  // client); past it the origin is read again only once the client took some.
  std::size_t read_ahead_bytes = 262'144;
  // Answer bytes held for clients, every connection together: read ahead of them and waiting in
  // HTTP/2 send buffers. Past it an answer that still holds some is not read further until its
  // client takes them, so clients that stop reading hold their origins back, however many they
  // are; an answer holding nothing may always take one more piece, so every client is served.
  std::uint64_t client_send_budget_bytes = 32ull << 20;
  // While that budget is spent, an origin's answer is read in pieces of at most this size, so an
  // answer whose client stopped reading holds one small piece, not a full read's worth: thousands
  // of stalled clients then cost a few MiB, not hundreds. One byte short of 4 KiB: a piece is a
  // string, whose terminator would tip a 4 KiB one into the allocator's next size (5 KiB).
  std::size_t pressed_read_bytes = 4095;
  // Response scripts run only on bodies up to this size; larger ones are never decoded or handed to
  // a script.
  std::uint64_t script_bytes = 5'242'880;
  // Decoded output (display, scripts, edits) is capped: a small compressed body must not inflate to
  // gigabytes in memory.
  std::size_t decoded_bytes = 64u << 20;
  // Captured bodies held in memory, request and response bodies of every record together. Past 3/4
  // of it the oldest go to the spool file in the background, down to half; a body arriving with the
  // budget spent (the disk is slower than the traffic) goes there at once, on the recording thread.
  std::uint64_t memory_budget_bytes = 256ull << 20;
  // What an exchange under way holds besides its captured bodies (its connections and their
  // buffers, parsers, record and the tasks that carry it, and the piece it holds for a client that
  // stopped reading: 28 to 33 KiB, measured with 6,000 at once), counted against that budget from
  // the request until its answer's body ends. Thousands of exchanges at once then send more bodies
  // to the spool instead of adding their own memory on top of a full budget.
  std::uint64_t live_exchange_bytes = 32 * 1024;
  // The same for an exchange on an intercepted connection, which holds more: the origin's TLS
  // object with its records, and the encrypted piece waiting for its client, on top of the
  // connection's own charge below (the two together 120 KiB, measured with 3,000 at once whose
  // clients stopped reading).
  std::uint64_t live_intercepted_exchange_bytes = 80 * 1024;
  // What an intercepted connection holds for as long as it lives, between exchanges too: its
  // client's TLS object and the tasks that serve the tunnel (about 40 KiB, measured with 1,000 idle
  // ones). Counted against the same budget, so thousands of idle tunnels leave less room for bodies
  // in memory instead of adding their own memory on top of a full budget.
  std::uint64_t intercepted_connection_bytes = 40 * 1024;
  // The spool file is cut into segments of this size, each a file of its own.
  std::uint64_t spool_segment_bytes = 64ull << 20;
  // Free space on the spool's filesystem that a write never takes, so a long capture cannot fill
  // the disk that the rest of the machine needs. 0 keeps no reserve.
  std::uint64_t spool_disk_reserve_bytes = 1ull << 30;
  // Segments appended to at once by the threads that record arriving bodies (one lane each).
  std::size_t spool_arriving_lanes = 4;
  // Emptied segment files kept for the next segments to write over, rather than deleted: writing
  // over a file's pages costs the kernel a copy, where a new file's pages must each be found,
  // reclaimed from the page cache and added to it (a third to a tenth of the CPU, measured). They
  // take their disk until reused or the spool ends.
  std::size_t spool_spare_segments = 2;
};

// Map-local files. A small one is read whole and its answer kept in the source's cache; a larger one
// is sent from disk in pieces on every answer, so no file's size reaches memory.
struct MapLocalLimits {
  // A file up to this size is read whole and may be kept in the cache (1 MiB).
  std::uint64_t cached_file_bytes = 1'048'576;
  // The whole files the cache keeps, together (32 MiB); past it a small file is served from its own
  // read and not kept.
  std::uint64_t cache_bytes = 32ull << 20;
  // One read of a file sent in pieces: the size of each body frame (64 KiB).
  std::size_t read_chunk_bytes = 65'536;
  // A raw response file's head (status line and header lines) as long as an origin's may be; a file
  // whose head would be longer is sent as a plain file.
  std::size_t raw_head_bytes = 417'792;
};

// The system's tools, run as child processes: each run is killed past its limit and counts as failed.
struct ToolLimits {
  // `security add-trusted-cert` waits while the user answers the system's authorisation dialog; a
  // dialog left open must not hold the certificate operations, which wait for the run, for ever.
  std::chrono::seconds keychain_trust_timeout{300};
  // One `security trust-settings-export` of the trust-status query: it asks nothing of the user.
  std::chrono::seconds trust_settings_export_timeout{10};
};

// What the IPC command bodies hand to the front end or read from files the user names.
struct CommandLimits {
  // A body answered as Base64 for the byte view (10 MiB); the text view has no limit.
  std::uint64_t body_preview_bytes = 10'485'760;
  // A Map Local file the rule editor reads as text or writes back (8 MiB).
  std::uint64_t map_local_text_bytes = 8'388'608;
  // A Map Local file the rule editor reads as raw bytes (24 MiB).
  std::uint64_t map_local_raw_bytes = 25'165'824;
  // The payload of an imported Map Local rule, after Base64 decoding (32 MiB), and its Base64 text,
  // refused before decoding past the length that could decode to more.
  std::uint64_t map_local_import_bytes = 33'554'432;
  std::uint64_t map_local_import_base64_chars = 46'137'344;
  // The extension of an imported rule's payload file, in ASCII letters and digits.
  std::size_t map_local_payload_extension_chars = 12;
  // Names tried for a saved response body: the name, then "name (1)" up to "name (9999)".
  std::uint32_t download_name_attempt_count = 10'000;
};

// Scenario and workspace bundles: one JSON file each, read and built whole in memory.
struct BundleLimits {
  // A bundle file, and a scenario bundle's compact text; exactly this much is allowed.
  std::uint64_t bundle_bytes = 134'217'728;
  // One embedded Map Local file, on disk at export and decoded at import.
  std::uint64_t embedded_file_bytes = 33'554'432;
  // The Base64 text of one embedded file, refused before decoding when longer.
  std::uint64_t embedded_base64_chars = 46'137'344;
  // Rules one bundle carries (the five kinds together), and ids one of its reference lists names;
  // counted in the file's text before any record is built. No more than a workspace may hold.
  std::uint64_t rule_count = 10'000;
};

// The rule library of one workspace. Every rule of the active workspace is held compiled in the rule
// engine (about 1.6 KiB for a block rule) and its tool's hook walks them all for a request none of them
// matches (about 5 us per 1,000 rules while they stay in cache, 33 us past that), and each start loads
// them all; the count bounds that memory and time (bench/rule_cost_bench.cpp measures both).
struct RuleLibraryLimits {
  // Rules of one workspace, the five kinds together. A workspace already past it (files written by
  // hand or by an older build) still loads whole; it takes no new rule until it is below.
  std::uint64_t workspace_rule_count = 10'000;
};

// The rules of the five tools.
struct RuleLimits {
  // A rule's URL pattern (8 KiB), as long as the longest request line that common servers take
  // (Apache's 8190 bytes, nginx's 8 KiB buffer), so a pattern copied from any URL they serve fits.
  // Matching a URL costs one pass over it whatever the pattern, but a part with "?" or sets costs a
  // machine word per 64 of its tokens at each character: at this length, at most about 10 ms for a
  // 64 KiB URL (bench/rules_bench.cpp).
  std::size_t url_pattern_bytes = 8192;
};

// What the desktop shell remembers and restores.
struct DesktopLimits {
  // A remembered window narrower or lower than this is not restored (it stays remembered).
  std::uint32_t restored_window_min_pixels = 120;
  // A window gets its position back only while a band of its top edge this wide and this high is on
  // some monitor.
  std::int32_t restored_top_band_pixels = 80;
  // The geometry writer saves at most once per this pause after a change.
  std::chrono::milliseconds geometry_save_delay{2000};
  // Modifier keys a global shortcut needs, so it does not steal a key other programs use.
  int shortcut_min_modifier_count = 2;
};

// The self-updater's download of a release file into memory.
struct UpdaterLimits {
  std::uint32_t connect_timeout_seconds = 15;
  // The longest wait for any read, pauses between body chunks included.
  std::uint32_t read_timeout_seconds = 20;
  std::uint32_t first_retry_delay_seconds = 1;
  std::uint32_t longest_retry_delay_seconds = 30;
  // The whole update file is held in memory (512 MiB).
  std::uint64_t largest_update_bytes = 536'870'912;
  // Server failures in a row that end the download.
  std::uint32_t server_failure_count = 5;
  // Progress events to the window at most once per this many milliseconds.
  std::uint32_t progress_publish_interval_ms = 200;
  // The administrator prompt and the copy into place: the user may take a while to answer.
  std::uint32_t privileged_install_time_limit_seconds = 600;
};

// The outside services' clients (feature flags, crash reports).
struct TelemetryLimits {
  // One request to the flag service, connect included.
  std::uint32_t flag_request_timeout_ms = 10'000;
  // A flag answer read into memory (1 MiB).
  std::uint64_t flag_answer_bytes = 1'048'576;
  // Crash reports waiting to be sent; more are dropped.
  std::size_t crash_report_queue_events = 100;
  // One crash report's JSON (256 KiB); a larger one is dropped.
  std::uint64_t crash_report_event_bytes = 262'144;
  // Crash reports sent per minute; the rest of that minute's are dropped.
  std::uint32_t crash_report_events_per_minute = 60;
  std::uint32_t crash_report_request_timeout_ms = 10'000;
};

inline constexpr ClientLimits kClientLimits{};
inline constexpr UpstreamLimits kUpstreamLimits{};
inline constexpr TunnelLimits kTunnelLimits{};
inline constexpr BodyLimits kBodyLimits{};
inline constexpr MapLocalLimits kMapLocalLimits{};
inline constexpr ToolLimits kToolLimits{};
inline constexpr CommandLimits kCommandLimits{};
inline constexpr DesktopLimits kDesktopLimits{};

// The certificate server as the IPC commands run it.
struct CertServerCommandLimits {
  // A stop answers after this pause, by which the accept loop has closed its listener.
  std::chrono::milliseconds stop_pause_ms{100};
  // The QR code of the install address is drawn at most this many pixels square.
  unsigned qr_image_max_px = 300;
};
inline constexpr CertServerCommandLimits kCertServerCommandLimits{};
inline constexpr BundleLimits kBundleLimits{};
inline constexpr RuleLibraryLimits kRuleLibraryLimits{};
inline constexpr RuleLimits kRuleLimits{};
inline constexpr UpdaterLimits kUpdaterLimits{};
inline constexpr TelemetryLimits kTelemetryLimits{};

// The stack of the thread that builds the desktop program's context (8 MiB): the builder makes
// thousands of small texts and maps in one deep run.
inline constexpr std::size_t kAppContextStackBytes = 8'388'608;

// What a second start of the program may hand the running one in one batch of deep links.
inline constexpr std::size_t kDeepLinkBatchMaxBytes = 65'536;
// How long a second start waits for the running one to take its deep links.
inline constexpr std::chrono::seconds kDeepLinkForwardTimeout{5};
// A binary IPC answer waits this long for its page to fetch it before it is dropped.
inline constexpr unsigned kIpcBinaryAnswerHoldSeconds = 60;
// The log writer keeps its spare buffers between batches up to this size; one grown past it by a
// burst is given back.
inline constexpr std::size_t kLogBatchKeptBytes = 262'144;
// The lines waiting for the log writer hold at most this much (about 16,000 lines of a proxied
// exchange); past it lines are dropped and counted, never waited for.
inline constexpr std::size_t kLogQueueBytes = 4 * 1024 * 1024;
// A write to a TLS connection (a decrypted client's, or one to an origin) is encrypted into records
// that leave together in one send, up to this many bytes of plaintext per write (asio's write hands
// a stream no more than 64 KiB a call).
inline constexpr std::size_t kTlsWriteGatherBytes = 65'536;

// The title-bar heights a page may ask its window to centre its buttons in, both included.
inline constexpr double kMinTitleBarHeightPoints = 28;
inline constexpr double kMaxTitleBarHeightPoints = 128;

}  // namespace corvane::base
