// A wrapper (the `wrapper` of the program's Toolbox or of the add-on's
// runChild) that executes what follows it with close_range failing with
// `errno` ('ENOSYS' or 'EPERM'; null leaves it alone), for it and all it
// starts, and with the null device open at descriptor `held` without
// close-on-exec. Where no such filter can be installed, skips the test with
// the reason and gives null.
import { spawnSync } from 'node:child_process';
import { fileURLToPath } from 'node:url';

// Each way a host may be, for tests that go through them all.
export const closeRangeCases = [
  { name: 'close_range there', errno: null },
  { name: 'close_range missing', errno: 'ENOSYS' },
  { name: 'close_range refused', errno: 'EPERM' },
];

const script = fileURLToPath(new URL('./without_close_range.py', import.meta.url));

export function withoutCloseRange(t, errno, held) {
  const wrapper = ['python3', script, errno ?? '-', String(held)];
  const tried = spawnSync(wrapper[0], [...wrapper.slice(1), 'true'], { encoding: 'utf8' });
  if (tried.error || tried.status !== 0) {
    t.skip(`no seccomp filter here: ${tried.error?.message ?? tried.stderr.trim()}`);
    return null;
  }
  return wrapper;
}
