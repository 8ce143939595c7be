/*
 * Models a rule that stops matching requests as plain data: the fields shared with other rule
 * kinds, what happens to the request, and which client it concerns. The last two are closed
 * choices held in variants, each alternative carrying the JSON tag that names it. A record lists
 * its JSON members in json_fields, which hands each field and its value to a visitor, so the
 * generic JSON code and the canonical digest work from the same list. BlockRule::json_fields is
 * the top of that path, and the order of its calls is the order of the members. These types check
 * no values themselves, so ranges and address syntax are the concern of whoever stores the rule.
 */
#pragma once
// The block rule: stops a matching request from reaching the origin, optionally for one client only.

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "models/canonical_rule.h"
#include "models/rule_common.h"

namespace corvane::models {

// Bounds the rule library applies to a hang when it stores a rule; the record holds any value.
inline constexpr uint64_t kMaxBlockHoldMs = 300'000;
// Ninety seconds, inside the five-minute bound; it fills both a freshly made Hang and one read
// from JSON without "holdMs".
inline constexpr uint64_t kDefaultBlockHoldMs = 90'000;

// What the proxy does to a request the rule matched.
struct BlockAction {
  struct Forbidden {
    static constexpr std::string_view kTag = "forbidden";
    static constexpr std::string_view kVariantName = "Forbidden";
    static constexpr std::string_view kDoc[] = {"Answer `403 Forbidden`. What \"blocked\" has always meant."};
    // Empty because the tag says everything, but still present so that generic code can treat this
    // alternative like Hang, which does have a member.
    template <class Self, class V>
    static void json_fields(Self&, V&&) {}
    // With no members two values are always equal; the operator is still needed, since the
    // variant's own comparison requires one for each alternative.
    friend bool operator==(const Forbidden&, const Forbidden&) = default;
  };
  struct CloseConnection {
    static constexpr std::string_view kTag = "closeConnection";
    static constexpr std::string_view kVariantName = "CloseConnection";
    static constexpr std::string_view kDoc[] = {
        "Drop the client connection without writing a response. The client",
        "reports a reset or an unexpected EOF, the way a firewall sending RST",
        "looks from inside the application.",
    };
    template <class Self, class V>
    static void json_fields(Self&, V&&) {}
    friend bool operator==(const CloseConnection&, const CloseConnection&) = default;
  };
  struct Hang {
    // Being unsigned, it cannot go negative, but zero and values above kMaxBlockHoldMs do fit and
    // compare like any other.
    uint64_t hold_ms = kDefaultBlockHoldMs;

    static constexpr std::string_view kTag = "hang";
    static constexpr std::string_view kVariantName = "Hang";
    static constexpr std::string_view kDoc[] = {
        "Hold the request without answering, then drop the connection. The way",
        "a firewall that silently discards packets looks: the client waits and",
        "eventually times out on its own.",
    };
    static constexpr std::string_view kHoldDoc[] = {
        "How long to hold before dropping, in milliseconds. Must be greater",
        "than zero (a zero hold is [`Self::CloseConnection`]) and at most",
        "[`MAX_BLOCK_HOLD_MS`].",
    };
    // Self is deduced as const when a rule is written and as mutable when it is read, so one
    // member list serves both directions.
    template <class Self, class V>
    static void json_fields(Self& self, V&& visit) {
      // Written even when it equals the default, so a stored hang keeps its 90000 if the constant
      // is changed later; only a record lacking the member picks up the new default.
      visit(json_form::exact_width(
                json_form::Field{"holdMs", json_form::Write::Always, json_form::Read::Default, kHoldDoc}),
            self.hold_ms);
    }
    // Compares the hold time as well, so hangs of 90000 and 60000 milliseconds are different
    // actions.
    friend bool operator==(const Hang&, const Hang&) = default;
  };

  static constexpr std::string_view kName = "BlockAction";
  // Buffered content may give "type" as the position (0 forbidden, 1 closeConnection, 2 hang).
  static constexpr bool kBufferedIndex = true;
  static constexpr std::string_view kDoc[] = {
      "What the proxy does to a request a Block rule matched.",
      "",
      "[`Self::Forbidden`] is the default because it is what every Block rule did",
      "before this field existed, so a rule persisted by an older build loads and",
      "re-serializes byte-identically (the same reason [`BlockRule::priority`] is",
      "optional). The other two exist because a 403 is an *answer*: the client's",
      "stack sees a server that replied, so its retry, backoff and offline",
      "branches never run. Those branches key on transport failures, which is",
      "what closing and holding produce.",
      "",
      "A configurable status and body is deliberately absent. A Map Local rule",
      "with an `Inline` source already states any status with any payload, and a",
      "second way to spell it would resolve *ahead* of Map Local in the pipeline,",
      "splitting \"what answered this URL\" across two tools.",
  };
  // The order of the alternatives is part of the format. A default-constructed variant holds the
  // first one, which makes Forbidden the default action, and the positions 0, 1 and 2 are accepted
  // in buffered content. A new alternative therefore belongs at the end.
  std::variant<Forbidden, CloseConnection, Hang> value;
  // Variants are equal only when they hold the same alternative with equal contents, so Hang never
  // equals Forbidden, whatever its hold time.
  friend bool operator==(const BlockAction&, const BlockAction&) = default;
};

// The one client a block rule applies to.
struct BlockClientTarget {
  struct Application {
    std::string name;  // as the sources list shows it; compared exactly

    static constexpr std::string_view kTag = "application";
    static constexpr std::string_view kVariantName = "Application";
    static constexpr std::string_view kDoc[] = {
        "Only requests from a named local application.",
        "",
        "Compared exactly, the way [`SslTargetType::Application`] rules are, so",
        "\"Safari\" selects the same client in both tools.",
    };
    static constexpr std::string_view kNameDoc[] = {"The application name, as the Sources sidebar shows it."};
    template <class Self, class V>
    static void json_fields(Self& self, V&& visit) {
      // Required on reading, unlike "holdMs": no application name could serve as a sensible
      // fallback.
      visit(json_form::Field{"name", json_form::Write::Always, json_form::Read::Required, kNameDoc},
            self.name);
    }
    friend bool operator==(const Application&, const Application&) = default;
  };
  struct RemoteIp {
    std::string ip;  // checked as an address when the rule is stored, not when read

    static constexpr std::string_view kTag = "remoteIp";
    static constexpr std::string_view kVariantName = "RemoteIp";
    static constexpr std::string_view kDoc[] = {
        "Only requests from one device, named by its IP address.",
        "",
        "Matched against the peer address the connection was accepted from, so",
        "it selects a phone or tablet on the LAN \xE2\x80\x94 and loopback selects this",
        "machine.",
        "",
        "The device's *name* is deliberately not part of this: it comes from",
        "reverse DNS, which never runs automatically on macOS, so a rule keyed",
        "to a name would start and stop matching as a lookup resolves.",
    };
    static constexpr std::string_view kIpDoc[] = {
        "An exact IPv4 or IPv6 address. Rejected at save time if it does not",
        "parse, rather than silently matching nothing.",
        "",
        "Kept as a string so a future glob form (`192.168.1.*`, every device",
        "on the LAN) widens what is accepted here without migrating a single",
        "stored rule.",
    };
    template <class Self, class V>
    static void json_fields(Self& self, V&& visit) {
      visit(json_form::Field{"ip", json_form::Write::Always, json_form::Read::Required, kIpDoc}, self.ip);
    }
    // Compares the text and not the address it denotes: "::1" and "0:0:0:0:0:0:0:1" are the same
    // host but unequal here.
    friend bool operator==(const RemoteIp&, const RemoteIp&) = default;
  };

  static constexpr std::string_view kName = "BlockClientTarget";
  static constexpr std::string_view kDoc[] = {
      "Which client a Block rule applies to.",
      "",
      "Absent on [`BlockRule::client`] means \"any client\", which is what every",
      "Block rule meant before this field existed \xE2\x80\x94 so a rule persisted by an",
      "older build loads and re-serializes byte-identically, the same reason",
      "[`BlockAction`] is skipped at its default.",
      "",
      "One optional field rather than a new target type, because the rules people",
      "actually write are \"analytics from Chrome\" and \"everything from this",
      "phone\": both need the URL *and* the client. [`SslHost`] offers host **or**",
      "application instead, which is right for a global on/off list and wrong",
      "here.",
      "",
      "The two variants are not equally reliable, and the difference is worth",
      "knowing before writing a rule:",
      "",
      "- [`Self::RemoteIp`] always resolves. The peer address is what the socket",
      "  was accepted from.",
      "- [`Self::Application`] depends on client identification, which asks the",
      "  operating system which process owns the socket and gets no answer when it",
      "  cannot attribute it. The matcher fails **open** there: an",
      "  unresolvable app does not block. A rule that never fires shows zero hits",
      "  in `corvane_blockList_listRules`, which is the signal that says so.",
  };
  // A default-constructed target holds an Application with an empty name, which does not mean "any
  // client"; that is expressed only by leaving BlockRule::client unset.
  std::variant<Application, RemoteIp> value;
  friend bool operator==(const BlockClientTarget&, const BlockClientTarget&) = default;
};

// Has no canonical_source_type(), so write_canonical digests it with source type None: "id",
// "createdAt" and "updatedAt" are dropped and every other written member counts.
struct BlockRule {
  RuleCommon common;
  BlockAction action;  // forbidden is never written, so older rule files round-trip byte for byte
  std::optional<BlockClientTarget> client;  // absent: every client

  static constexpr std::string_view kName = "BlockRule";
  // The call order fixes the member order in the JSON and in the digest stream, so moving a line
  // changes the digest of rules whose content is the same.
  template <class Self, class V>
  static void json_fields(Self& self, V&& visit) {
    using json_form::Field;
    using json_form::Read;
    using json_form::Write;
    rule_fields::head(self.common, visit);
    rule_fields::enabled(self.common, visit);
    rule_fields::method(self.common, visit);
    // A rule with the default action gets no "action" member, so its digest does not depend on
    // this field; a Hang is written even with the default hold, because it differs from Forbidden.
    visit(Field{"action", Write::WhenNotDefault, Read::Default}, self.action);
    // An unset client produces no member at all, and a missing member reads back as unset, so the
    // two forms map onto each other.
    visit(Field{"client", Write::WhenPresent, Read::Default}, self.client);
    rule_fields::tail(self.common, visit);
  }
  // Covers the common part too, so rules that differ only there are unequal; canonical_digest is
  // the comparison that ignores identity and timestamps.
  friend bool operator==(const BlockRule&, const BlockRule&) = default;
};

}  // namespace corvane::models
