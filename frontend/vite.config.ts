import { defineConfig } from 'vitest/config';
import preact from '@preact/preset-vite';
import { thirdPartyNotices } from './scripts/notices.mjs';
import { previewValidators } from './scripts/previewValidators.mjs';

// The page is served from memory by the program, under its own origin, so
// every address in the build is relative to the page.
export default defineConfig({
  plugins: [preact(), previewValidators(new URL('./src/contract/sessionPreviewSchema.ts', import.meta.url).pathname), thirdPartyNotices()],
  base: './',
  build: {
    target: 'es2022',
    assetsInlineLimit: 0,
    chunkSizeWarningLimit: 2000,
    sourcemap: false,
  },
  test: {
    environment: 'happy-dom',
    include: ['tests/unit/**/*.test.{ts,tsx}'],
  },
});
