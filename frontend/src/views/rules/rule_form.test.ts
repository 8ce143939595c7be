import { describe, expect, it } from "vitest";
import { parse_tags, pattern_of_url, tags_text } from "./rule_form";

describe("a captured URL as a rule pattern", () => {
  it.each([
    ["http://a.test/x", "http://a.test/x"],
    ["http://a.test/search?q=1&r=2", "http://a.test/search[?]q=1&r=2"],
    ["http://a.test/f*[1]", "http://a.test/f[*][[]1]"],
    ["http://a.test/page#top", "http://a.test/page"],
  ])("%s reads %s", (url, pattern) => expect(pattern_of_url(url)).toBe(pattern));
});

describe("tags as lines", () => {
  it("reads name=value lines, skips blank ones and writes them back", () => {
    const tags = parse_tags("team = api\n\nticket=T-1=b\n");
    expect(tags).toEqual({ team: "api", ticket: "T-1=b" });
    expect(parse_tags(tags_text(tags as Record<string, string>))).toEqual(tags);
  });
  it("names the first line without a name", () => {
    expect(parse_tags("a=1\nnothing here\n=x")).toBe(2);
    expect(parse_tags("=x")).toBe(1);
  });
});
