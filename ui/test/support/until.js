// The one way a test waits for something the program, a page or another process does: it asks
// again until the thing holds. The limit is long, since the machine may be loaded far past its
// cores; a test that passes waits only as long as the thing takes.

/** How long a test waits for something that should happen at once. */
export const PATIENCE_MS = 60_000;

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

/**
 * Asks `probe` (plain or async) until it gives something truthy, and resolves with that; rejects
 * with "timed out waiting for <what>" once `ms` have passed. The pauses grow from 5 ms to 100 ms,
 * so a quick answer is seen at once and a slow one costs little.
 */
export async function until(what, probe, ms = PATIENCE_MS) {
  const deadline = Date.now() + ms;
  let pause = 5;
  for (;;) {
    const value = await probe();
    if (value) return value;
    if (Date.now() > deadline) throw new Error(`timed out waiting for ${what}`);
    await sleep(pause);
    pause = Math.min(pause * 2, 100);
  }
}
