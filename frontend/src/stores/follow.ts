// How a store follows a part of the engine: by its events, and by one load of what is there now.
// The load answers the state of some moment while it was out; an event that arrives meanwhile may
// come from after that moment, so taking the answer last would lose it. Such an event is applied
// as it comes and once more on top of the answer. Every later change sends an event of its own,
// after these, so the store ends on the engine's latest.
//
//   const f = new Follow();
//   await listen("x:updated", f.on((p) => store.set(p)));
//   const now = await invoke("get_x");
//   f.loaded(() => store.set(now));
export class Follow {
  private held: (() => void)[] | null = [];

  // An event's handler: it runs at once and, while the load is out, again after the answer.
  on<P>(apply: (payload: P) => void): (payload: P) => void {
    return (payload) => {
      apply(payload);
      this.held?.push(() => apply(payload));
    };
  }

  // Takes the load's answer, then the events that came while it was out, in their order.
  loaded(take: () => void): void {
    const held = this.held ?? [];
    this.held = null;
    take();
    for (const apply of held) apply();
  }
}
