// The one deadline of the end-to-end waits, apart from the harness so that the runner's config
// can read it without loading the test API.
//
// How long any one condition may take to be met: a condition met returns at once, and a loaded,
// shared machine gets the time it needs. CORVANE_E2E_DEADLINE_MS stretches it further.
export const kDeadlineMs = Number(process.env.CORVANE_E2E_DEADLINE_MS) || 60_000;
// A test or hook waits on many conditions in turn; its own limit only ends one that hangs.
export const kTestTimeoutMs = 4 * kDeadlineMs;
