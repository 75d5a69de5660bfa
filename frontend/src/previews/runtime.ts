// Shared, bounded reads: each key fetched once, at most `limit` at a time,
// the rest waiting in arrival order.
export class Limiter {
  private running = 0;
  private waiting: (() => void)[] = [];
  constructor(private readonly limit: number) {}

  async run<T>(job: () => Promise<T>): Promise<T> {
    if (this.running >= this.limit) await new Promise<void>((r) => this.waiting.push(r));
    this.running++;
    try {
      return await job();
    } finally {
      this.running--;
      this.waiting.shift()?.();
    }
  }
}

export class OnceEach<T> {
  private jobs = new Map<string, Promise<T>>();
  constructor(private readonly limiter: Limiter) {}
  get(key: string, job: () => Promise<T>): Promise<T> {
    let p = this.jobs.get(key);
    if (!p) {
      p = this.limiter.run(job);
      this.jobs.set(key, p);
    }
    return p;
  }
}
