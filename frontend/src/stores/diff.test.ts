import { afterEach, describe, expect, it } from "vitest";
import { set_shell_client } from "../client/transport";
import { FakeEngine, summary } from "../test/fake_engine";
import { connect_diff, DiffStore, type DiffPoolSnapshot } from "./diff";

const entry = (id: string, version: number) => ({
  id,
  version,
  summary: summary(1, {
    id: `r${id}`,
    url: `http://a/${id}`,
    host: "a",
    path: `/${id}`,
    scheme: "http",
    status: 200,
    duration: 1,
    requestStatus: "completed",
    client: null,
  }),
});
const snap = (
  revision: number,
  ids: string[],
  leftId: string | null = ids[0] ?? null,
  rightId: string | null = ids[1] ?? null,
): DiffPoolSnapshot => ({
  revision,
  entries: ids.map((id, i) => entry(id, i + 1)),
  leftId,
  rightId,
});

afterEach(() => set_shell_client(undefined));

describe("the diff pool store", () => {
  it("keeps the newest snapshot whatever order answers and events arrive in", async () => {
    const engine = new FakeEngine({ get_diff_pool: () => snap(0, []) });
    set_shell_client(engine);
    const store = new DiffStore();
    await connect_diff(store);
    expect(store.get().pool.revision).toBe(0);
    engine.emit("diff:updated", snap(2, ["a", "b"]));
    // A stale snapshot (an answer overtaken by a later event) changes nothing.
    engine.emit("diff:updated", snap(1, ["a"]));
    expect(store.get().pool.entries.map((e) => e.id)).toEqual(["a", "b"]);
    expect(store.entry(store.get().pool.rightId)?.id).toBe("b");
  });

  it("adds the selected exchanges in order and stops at the engine's refusal, with its kind", async () => {
    let revision = 0;
    const engine = new FakeEngine({
      add_to_diff: ({ id }) => {
        if (id === "full") return Promise.reject({ type: "poolFull", max: 50 });
        revision++;
        return snap(revision, [String(id)]);
      },
    });
    set_shell_client(engine);
    const store = new DiffStore();
    expect(await store.add(["1", "2", "full", "3"])).toBe(false);
    expect(engine.called("add_to_diff").map((c) => c.args)).toEqual([
      { id: "1", origin: "live" },
      { id: "2", origin: "live" },
      { id: "full", origin: "live" },
    ]);
    expect(store.get()).toMatchObject({ busy: false, error: { code: "poolFull", max: 50 } });
    expect(store.get().pool.revision).toBe(2);
  });

  it("fetches an entry's details once per version", async () => {
    const engine = new FakeEngine({ get_diff_entry_details: ({ id }) => ({ id }) });
    set_shell_client(engine);
    const store = new DiffStore();
    await store.entry_details(entry("a", 1));
    await store.entry_details(entry("a", 1));
    await store.entry_details(entry("a", 2));
    expect(engine.called("get_diff_entry_details").map((c) => c.args)).toEqual([
      { id: "a", bodySizeLimit: 2 * 1024 * 1024 },
      { id: "a", bodySizeLimit: 2 * 1024 * 1024 },
    ]);
  });
});
