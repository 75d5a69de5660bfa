import { afterEach, describe, expect, it, vi } from 'vitest';
import { setHost, windowHost } from '../../src/bridge/transport';
import { documentAddress } from '../../src/showcase/documentAddress';

describe('documentAddress in the window', () => {
  afterEach(() => setHost(undefined));

  it('has the window keep the document under its file name, and release it', async () => {
    const posted: { op: string; args: unknown[] }[] = [];
    const url = 'tavrel://app/documents/0123/Plan%20v2.pdf';
    setHost(windowHost({
      postMessage: vi.fn(async (m: { op: string; args: unknown[] }) => {
        posted.push(m);
        return { ok: true, result: m.op === 'ShowDocument' ? url : null };
      }),
    }, 's'));
    const shown = await documentAddress(new Uint8Array([0x25, 0x50, 0x44, 0x46, 0xff]), 'application/pdf', 'Plan v2.pdf');
    expect(shown.url).toBe(url);
    expect(posted[0]).toMatchObject({ op: 'ShowDocument', args: ['Plan v2.pdf', 'application/pdf', btoa('%PDF\xff')], secret: 's' });
    shown.release();
    await Promise.resolve();
    expect(posted[1]).toMatchObject({ op: 'ReleaseDocument', args: [url] });
  });
});
