import { describe, expect, it } from "vitest";
import type { RequestDetailsPreview } from "../client/generated";
import { DetailsStore, kPreviewBodyBytes } from "./details";

function preview(id: string, response_body: number[] | undefined, size: number): RequestDetailsPreview {
  return {
    request: { id, method: "GET", url: `http://h/${id}`, headers: [], timestamp: "", status: "completed" },
    response: {
      requestId: id,
      status: 200,
      headers: [],
      timestamp: "",
      ...(response_body ? { body: response_body } : {}),
    },
    requestBodySize: 0,
    responseBodySize: size,
    requestTools: [],
    responseTools: [],
  } as unknown as RequestDetailsPreview;
}

type Call = { name: string; args: Record<string, unknown> };

function engine(answers: Record<string, (args: Record<string, unknown>) => unknown>) {
  const calls: Call[] = [];
  const call = (async (name: string, args: Record<string, unknown>) => {
    calls.push({ name, args });
    const a = answers[name];
    if (!a) throw new Error(`no answer for ${name}`);
    return a(args);
  }) as never;
  return { calls, call };
}

describe("the details of the selected exchange", () => {
  it("takes a small body from the preview and asks for nothing more", async () => {
    const e = engine({ get_request_details_preview: ({ id }) => preview(String(id), [104, 105], 2) });
    const store = new DetailsStore(e.call);
    await store.open("1");
    expect(store.get().bodies.response).toEqual({ state: "bytes", bytes: Uint8Array.from([104, 105]), size: 2 });
    expect(store.get().bodies.request).toEqual({ state: "none" });
    expect(e.calls).toEqual([
      { name: "get_request_details_preview", args: { id: "1", bodySizeLimit: kPreviewBodyBytes } },
    ]);
  });

  it("opens a large exchange at once and fetches its body in the background: bytes up to 10 MiB, text beyond", async () => {
    let release!: () => void;
    const gate = new Promise<void>((r) => (release = r));
    const e = engine({
      get_request_details_preview: ({ id }) => preview(String(id), undefined, id === "big" ? 5_000_000 : 30_000_000),
      get_details_body_bytes: async () => (await gate, { bodyBase64: btoa("abc"), byteLength: 3 }),
      get_details_body_text: () => ({ text: "huge", byteLength: 30_000_000 }),
    });
    const store = new DetailsStore(e.call);
    const opened = store.open("big");
    await new Promise((r) => setTimeout(r, 0));
    expect(store.get().preview?.request.id).toBe("big");
    expect(store.get().bodies.response).toEqual({ state: "loading", size: 5_000_000 });
    release();
    await opened;
    await new Promise((r) => setTimeout(r, 0));
    expect(store.get().bodies.response).toMatchObject({ state: "bytes", size: 3 });

    await store.open("huge");
    await new Promise((r) => setTimeout(r, 0));
    expect(store.get().bodies.response).toEqual({ state: "text", text: "huge", size: 30_000_000 });
    expect(e.calls.map((c) => c.name)).toEqual([
      "get_request_details_preview",
      "get_details_body_bytes",
      "get_request_details_preview",
      "get_details_body_text",
    ]);
  });

  it("drops a late answer for an exchange no longer selected, and shows a refusal in words", async () => {
    let release!: () => void;
    const gate = new Promise<void>((r) => (release = r));
    const e = engine({
      get_request_details_preview: async ({ id }) => {
        if (id === "slow") await gate;
        return preview(String(id), [1], 1);
      },
      get_details_body_text: () => {
        throw "Body search task failed";
      },
    });
    const store = new DetailsStore(e.call);
    const slow = store.open("slow");
    await store.open("fast");
    release();
    await slow;
    expect(store.get().id).toBe("fast");
    expect(store.get().preview?.request.id).toBe("fast");

    const failing = new DetailsStore(
      engine({
        get_request_details_preview: () => preview("x", undefined, 20_000_000),
        get_details_body_text: () => {
          throw "Body is too large";
        },
      }).call,
    );
    await failing.open("x");
    await new Promise((r) => setTimeout(r, 0));
    expect(failing.get().bodies.response).toEqual({ state: "error", message: "Body is too large" });
  });
});
