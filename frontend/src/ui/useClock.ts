// The page's clock for views that redraw on a beat (wait lines, progress).
import { useEffect, useState } from 'preact/hooks';

export function useClock(everyMs = 1000): number {
  const [now, setNow] = useState(Date.now());
  useEffect(() => {
    const t = setInterval(() => setNow(Date.now()), everyMs);
    return () => clearInterval(t);
  }, [everyMs]);
  return now;
}
