import { describe, expect, it } from 'vitest';
import {
  acceptsHostMessageVersion, isPanelLinkOrigin, isPromptSubmissionId, panelContentPolicy, panelDocument,
  panelMessageProblem, panelTitle, STARTING_FILE_EXTENSIONS, utf8Length,
} from '../../src/contract/hostMessages';
import {
  callPriceUnits, formatOfFile, InputMeasureError, inputSchemaViolations, META_KEY, purposeMarkerRefusal, unitsLeft,
} from '../../src/contract/sessionTools';
import { attachContractWays, ATTACH_INPUTS, ATTACH_HEALTH_FIELDS, isNoSessionAnswer, largestHostStopBudgetSeconds } from '../../src/contract/attach';

const run = (outputs: unknown[] = [], inputs: Record<string, unknown> = {}) => ({ revision: 0, state: 'ready', inputs, outputs });
const panel = (more: Record<string, unknown> = {}) => ({
  type: 'app_stream_panel',
  schemaVersion: 1,
  panelId: 'panel-0001',
  opens: true,
  html: '<!doctype html><html><head><title>Colour &amp; light</title></head><body></body></html>',
  run: run(),
  ...more,
});

describe('host messages', () => {
  it('accept schema version 1 only', () => {
    expect(acceptsHostMessageVersion(1)).toBe(true);
    expect(acceptsHostMessageVersion(2)).toBe(false);
    expect(acceptsHostMessageVersion('1')).toBe(false);
  });

  it.each([
    ['abc', false],
    ['a'.repeat(8), true],
    ['A._:-z09'.padEnd(160, 'x'), true],
    ['x'.repeat(161), false],
    ['has space', false],
    [12345678, false],
  ])('submission id %s is %s', (id, ok) => {
    expect(isPromptSubmissionId(id)).toBe(ok);
  });

  it('keep ".svg" out of the vector app\'s starting files', () => {
    expect(STARTING_FILE_EXTENSIONS['vector.page-objects']).not.toContain('.svg');
    expect(STARTING_FILE_EXTENSIONS['image.composite-layers']).toContain('.svg');
    expect(STARTING_FILE_EXTENSIONS['document.flow-pages']).toEqual([]);
  });
});

describe('panels', () => {
  it('title: first title, references decoded, white space folded', () => {
    expect(panelTitle('<title>\n  A &lt;b&gt; &#65;&#x42; &#0; &#xD800;  </title><title>two</title>')).toBe('A <b> AB \ufffd \ufffd');
    expect(panelTitle('<TITLE lang="en">x&nbsp;y</TITLE>')).toBe('x\u00a0y');
    expect(panelTitle('<body>no title</body>')).toBe('');
  });

  it.each([
    ['https://media.example.com', true],
    ['https://a-b.example:8443', true],
    ['https://example.com:443', false],
    ['https://example.com:0443', false],
    ['https://Example.com', false],
    ['http://example.com', false],
    ['https://example.com/', false],
    ['https://-a.example', false],
  ])('link origin %s is %s', (origin, ok) => {
    expect(isPanelLinkOrigin(origin)).toBe(ok);
  });

  it('counts UTF-8 bytes as the wire does', () => {
    expect(utf8Length('a\u00e9\u20ac\u{1F600}')).toBe(1 + 2 + 3 + 4);
  });

  const problems: [string, unknown, string | undefined][] = [
    ['a good panel', panel(), undefined],
    ['a file linked from a listed origin', panel({ linkOrigins: ['https://cdn.example.com:8443'], run: run([{ name: 'a.png', contentType: 'image/png', inProject: false, url: 'https://cdn.example.com:8443/a.png' }]) }), undefined],
    ['a file with bytes', panel({ run: run([{ name: 'a.png', contentType: 'image/png', inProject: true, data: new Uint8Array(1) }]) }), undefined],
    ['HTML one byte too long, even when otherwise invalid', { type: 'app_stream_panel', schemaVersion: 1, html: 'x'.repeat(524_289) }, 'too-large'],
    ['a wrong schema version', panel({ schemaVersion: 2 }), 'invalid-panel'],
    ['no title', panel({ html: '<p>hi</p>' }), 'invalid-panel'],
    ['an empty title', panel({ html: '<title>  </title>' }), 'invalid-panel'],
    ['a bad panel id', panel({ panelId: 'abc' }), 'invalid-panel'],
    ['opens that is no flag', panel({ opens: 'yes' }), 'invalid-panel'],
    ['a link origin with port 443', panel({ linkOrigins: ['https://cdn.example.com:443'] }), 'invalid-panel'],
    ['a file from an origin not listed', panel({ linkOrigins: ['https://cdn.example.com'], run: run([{ name: 'a.png', contentType: 'image/png', inProject: false, url: 'https://evil.example.com/a.png' }]) }), 'invalid-panel'],
    ['a file url with user information', panel({ linkOrigins: ['https://cdn.example.com'], run: run([{ name: 'a', contentType: 'x', inProject: false, url: 'https://u@cdn.example.com/a' }]) }), 'invalid-panel'],
    ['a file with both data and url', panel({ run: run([{ name: 'a', contentType: 'x', inProject: false, data: new Uint8Array(1), url: 'https://a.example/a' }]) }), 'invalid-panel'],
    ['an unnamed file', panel({ run: run([{ name: '', contentType: 'x', inProject: false, data: new Uint8Array(1) }]) }), 'invalid-panel'],
    ['a run state not known', panel({ run: { ...run(), state: 'done' } }), 'invalid-panel'],
    ['a negative revision', panel({ run: { ...run(), revision: -1 } }), 'invalid-panel'],
    ['a number that is not finite', panel({ run: run([Infinity]) }), 'invalid-panel'],
  ];
  it.each(problems)('%s', (_, message, problem) => {
    expect(panelMessageProblem(message)).toBe(problem);
  });

  it('refuses a run 33 levels deep and takes one of 32', () => {
    const nest = (levels: number) => {
      let v: unknown = 'leaf';
      for (let i = 1; i < levels; i++) v = [v];
      return v;
    };
    // outputs is level 1; each list inside goes one level deeper
    expect(panelMessageProblem(panel({ run: { ...run(), outputs: nest(32) as unknown[] } }))).toBeUndefined();
    expect(panelMessageProblem(panel({ run: { ...run(), outputs: nest(33) as unknown[] } }))).toBe('invalid-panel');
  });

  const nonce = 'abcdefghijklmnop';
  it('puts the policy, style and frame script after the head, and the nonce on every real script', () => {
    const html =
      '<!doctype html><html><head><title>T</title></head><body><!-- <script>no</script> -->' +
      '<textarea><script>no</script></textarea><script src="a.js"></script><SCRIPT>b()</SCRIPT></body></html>';
    const doc = panelDocument(html, nonce, ['https://cdn.example.com'], 'body{color:red}');
    const front = doc.indexOf('<meta http-equiv="Content-Security-Policy"');
    expect(front).toBe(doc.indexOf('<head>') + '<head>'.length);
    expect(doc).toContain('<!-- <script>no</script> -->');
    expect(doc).toContain('<textarea><script>no</script></textarea>');
    expect(doc).toContain(`<script nonce="${nonce}" src="a.js">`);
    expect(doc).toContain(`<SCRIPT nonce="${nonce}">b()`);
    expect(doc).toContain('<style>body{color:red}</style>');
  });

  it('falls back to the html tag, the doctype, then the start', () => {
    expect(panelDocument('<html lang="en"><p>x</p>', nonce, [], '').startsWith('<html lang="en"><meta')).toBe(true);
    expect(panelDocument('<!DOCTYPE html><p>x</p>', nonce, [], '').startsWith('<!DOCTYPE html><meta')).toBe(true);
    expect(panelDocument('<p>x</p>', nonce, [], '').startsWith('<meta')).toBe(true);
  });

  it.each([
    ['short', [], '', "a panel's nonce is 16 or more base64 characters"],
    [nonce, ['http://a.example'], '', "a panel's link origins are exact https origins"],
    [nonce, [], 'a</STYLE >', "a panel's stylesheet can't hold the end of its own style element"],
  ])('refuses nonce %s', (n, origins, css, message) => {
    expect(() => panelDocument('<p>x</p>', n, origins, css)).toThrow(message);
  });

  it('writes the content policy', () => {
    expect(panelContentPolicy('n', ['https://a.example'])).toBe(
      "default-src 'none'; script-src 'nonce-n'; style-src 'unsafe-inline'; img-src blob: data: https://a.example; media-src blob: data: https://a.example; font-src data:",
    );
  });
});

describe('media formats', () => {
  it('match the content type first, without its parameters', () => {
    expect(formatOfFile('clips/INTRO.MOV', 'video/mp4; codecs="avc1"')?.label).toBe('MP4');
    expect(formatOfFile('clips/INTRO.MOV')?.label).toBe('QuickTime');
    expect(formatOfFile('clips/intro.mov', 'application/x-unknown')?.label).toBe('QuickTime');
    expect(formatOfFile('scene.v2/readme')).toBeUndefined();
    expect(formatOfFile('art.svgz')?.kind).toBe('vector');
  });
});

describe('units and prices', () => {
  it.each([
    [{ ceilingUnits: 100, chargedUnits: 70, heldUnits: 40 }, 0],
    [{ ceilingUnits: 100, chargedUnits: 70 }, 30],
    [{ availableUnits: 12, ceilingUnits: 100 }, 12],
    [{}, undefined],
    [{ ceilingUnits: 100, chargedUnits: 1.5 }, undefined],
    [{ ceilingUnits: -1 }, undefined],
  ])('units left of %o is %s', (account, left) => {
    expect(unitsLeft(account)).toBe(left);
  });

  const schema = {
    properties: {
      operation: { type: 'string' },
      count: { type: 'integer', default: 2 },
      image: { type: 'string' },
      frames: { type: 'array' },
      tier: { type: 'string' },
    },
  };

  it('multiplies by per properties (or their defaults) and adds measured inputs, rounding up', () => {
    expect(callPriceUnits({ rateMilliunits: 1500, per: ['count'] }, {}, schema, {})).toBe(3);
    expect(callPriceUnits({ rateMilliunits: 100, tierRateMilliunits: { best: 4000 } }, { tier: 'best' }, schema, {})).toBe(4);
    expect(
      callPriceUnits(
        { rateMilliunits: 0, perInput: [{ property: 'image', measure: 'mebibytes', rateMilliunits: 1000 }] },
        { image: 'upload:a' },
        schema,
        { 'upload:a': { bytes: 1_048_577 } },
      ),
    ).toBe(2);
  });

  it.each([
    [{ rateMilliunits: 1, per: ['count'] }, { count: -1 }, RangeError, 'call price needs a non-negative number for "count"'],
    [{ rateMilliunits: 1, perInput: [{ property: 'count', measure: 'seconds', rateMilliunits: 1 }] }, {}, RangeError, 'perInput names "count", which is not a file property of the schema'],
    [{ rateMilliunits: 1, perInput: [{ property: 'image', measure: 'pages', rateMilliunits: 1 }] }, {}, RangeError, 'perInput names the unknown measure pages'],
    [{ rateMilliunits: 1, perInput: [{ property: 'frames', measure: 'frames', rateMilliunits: 1 }] }, { frames: [1] }, InputMeasureError, '"frames" does not hold file references'],
    [{ rateMilliunits: 1, perInput: [{ property: 'image', measure: 'seconds', rateMilliunits: 1 }] }, { image: 'upload:b' }, InputMeasureError, 'no measures for "upload:b"'],
    [{ rateMilliunits: 1, perInput: [{ property: 'image', measure: 'seconds', rateMilliunits: 1 }] }, { image: 'upload:a' }, InputMeasureError, '"upload:a" has no seconds measure'],
  ])('refuses %o', (price, args, type, message) => {
    const call = () => callPriceUnits(price, args, schema, { 'upload:a': { bytes: 5 } });
    expect(call).toThrow(type);
    expect(call).toThrow(message);
  });

  it('an input measure error carries its category', () => {
    expect(new InputMeasureError('x').category).toBe('invalid_input');
  });
});

describe('input schemas', () => {
  const good = {
    type: 'object',
    required: ['operation'],
    properties: {
      operation: { type: 'string', enum: ['answer'] },
      oneOf: { type: 'string', default: { anyOf: 1 } },
      files: { type: 'array', items: { type: 'string' } },
    },
  };
  it('takes a schema that keeps the rules, with keyword-like names and values', () => {
    expect(inputSchemaViolations(good)).toEqual([]);
  });
  it('finds each broken rule', () => {
    expect(inputSchemaViolations({ type: 'array' })).toEqual(['the input schema must be an object schema with type "object"']);
    expect(inputSchemaViolations({ type: 'object', allOf: [] })).toEqual([
      'the input schema must not use "allOf"',
      'the input schema must list its properties',
    ]);
    expect(
      inputSchemaViolations({
        type: 'object',
        properties: {
          operation: { type: 'string', enum: [] },
          size: { type: 'object' },
          tags: { type: 'array', items: { type: 'number' } },
          mode: { type: 'string', oneOf: [{ const: 'a' }] },
        },
      }),
    ).toEqual([
      'the input schema must not use "oneOf"',
      'the input schema must require "operation"',
      '"operation" must be a string enum of the operations offered',
      'property "size" must have one of the types "string", "number", "integer", "boolean", "array"',
      'array property "tags" must hold items of type "string"',
    ]);
  });

  it('refuses purpose markers that name no purpose or another tool', () => {
    expect(purposeMarkerRefusal('generate_image', {})).toBeUndefined();
    expect(purposeMarkerRefusal('inspect_media', { [META_KEY.PURPOSE]: 'checkpoint' })).toBeUndefined();
    expect(purposeMarkerRefusal('generate_image', { [META_KEY.PURPOSE]: 'checkpoint' })).toBe('invalid_input');
    expect(purposeMarkerRefusal('inspect_media', { [META_KEY.PURPOSE]: 'toString' })).toBe('invalid_input');
  });
});

describe('attach contract', () => {
  it('names the ways of each version', () => {
    expect(attachContractWays(1)).toEqual(['one-call']);
    expect(attachContractWays(3)).toEqual(['one-call', 'parts']);
    expect(attachContractWays(4)).toEqual([]);
  });
  it('leaves the stop its budget less the answer margin, from 11.5 s', () => {
    expect(largestHostStopBudgetSeconds(13.5)).toBe(11.5);
    expect(largestHostStopBudgetSeconds(13.4)).toBeUndefined();
    expect(largestHostStopBudgetSeconds(Number.NaN)).toBeUndefined();
  });
  it('tells a no-session answer from closed platform routes', () => {
    expect(isNoSessionAnswer(404, { detail: 'No session' })).toBe(true);
    expect(isNoSessionAnswer(404, { detail: 'Platform routes closed' })).toBe(false);
    expect(isNoSessionAnswer(410, { detail: 'No session' })).toBe(false);
  });
  it('lists 52 start inputs and 38 health fields, each once', () => {
    expect(new Set(ATTACH_INPUTS.map((i) => i.name)).size).toBe(52);
    expect(new Set(ATTACH_HEALTH_FIELDS.map((f) => f.name)).size).toBe(38);
  });
});
