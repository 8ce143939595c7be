// The engine's verdict on a URL pattern as the user types it: asked after a short pause, an answer
// for an older text dropped.
import { useEffect, useState } from "react";
import { check_url_pattern } from "../../stores/breakpoints";

const kPauseMs = 150;

export function usePatternCheck(pattern: string): string | null {
  const [verdict, set_verdict] = useState<{ pattern: string; message: string | null }>({ pattern: "", message: null });
  useEffect(() => {
    if (!pattern) return;
    let live = true;
    const timer = setTimeout(() => {
      void check_url_pattern(pattern).then((message) => live && set_verdict({ pattern, message }));
    }, kPauseMs);
    return () => {
      live = false;
      clearTimeout(timer);
    };
  }, [pattern]);
  return verdict.pattern === pattern ? verdict.message : null;
}
