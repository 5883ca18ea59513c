// Multi-page build: every .html file at the top of ui/ is a page; shared modules end up
// as assets/<name>-<hash>.js|css beside them in dist/.
import { readdirSync, writeFileSync } from 'node:fs';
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

// The licences page lists the packages whose code ends up in the pages. With
// TALLYHAND_UI_PACKAGES set, the build writes their names there as a JSON
// array: every module from node_modules counts, and so do Vite's own helpers
// (such as the module-preload polyfill), which it adds as virtual modules.
function shippedPackages() {
  return {
    name: 'tallyhand-shipped-packages',
    generateBundle(_, bundle) {
      const out = process.env.TALLYHAND_UI_PACKAGES;
      if (!out) return;
      const names = new Set();
      for (const chunk of Object.values(bundle)) {
        if (chunk.type !== 'chunk') continue;
        for (const id of Object.keys(chunk.modules)) {
          const m = id.match(/[\\/]node_modules[\\/]((?:@[^\\/]+[\\/])?[^\\/]+)/);
          if (m) names.add(m[1].replace('\\', '/'));
          else if (/^\0?vite\//.test(id)) names.add('vite');
        }
      }
      writeFileSync(out, `${JSON.stringify([...names].sort())}\n`);
    },
  };
}

export default defineConfig({
  root,
  base: './',
  plugins: [shippedPackages()],
  build: {
    outDir: 'dist',
    emptyOutDir: true,
    rollupOptions: {
      input: { ...pages, ...modules },
      preserveEntrySignatures: 'exports-only',
    },
  },
});
