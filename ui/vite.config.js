// Multi-page build: every .html file at the top of ui/ is a page; shared modules end up
// as assets/<name>-<hash>.js|css beside them in dist/.
import { readdirSync } from 'node:fs';
import { resolve, dirname } from 'node:path';
import { fileURLToPath } from 'node:url';
import { defineConfig } from 'vite';

const root = dirname(fileURLToPath(import.meta.url));
const pages = Object.fromEntries(
  readdirSync(root)
    .filter((f) => f.endsWith('.html'))
    .map((f) => [f.replace(/\.html$/, ''), resolve(root, f)]),
);

// The shell's client library is a module of its own (assets/event-<hash>.js)
// that keeps its exported names, whichever pages use which of them.
const modules = { event: resolve(root, 'src/shell/event.js') };

export default defineConfig({
  root,
  base: './',
  build: {
    outDir: 'dist',
    emptyOutDir: true,
    rollupOptions: {
      input: { ...pages, ...modules },
      preserveEntrySignatures: 'exports-only',
    },
  },
});
