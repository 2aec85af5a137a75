import adapter from '@sveltejs/adapter-static';
import { vitePreprocess } from '@sveltejs/vite-plugin-svelte';

// The native build passes a work folder name (inside web/, where the packages resolve)
// and an output folder of its own, so builds in several build trees never write into
// each other's files.
const kitDir = process.env.VELMORA_WEB_KIT_DIR ?? '.svelte-kit';
const site = process.env.VELMORA_WEB_SITE_DIR ?? 'build';

/** @type {import('@sveltejs/kit').Config} */
const config = {
	preprocess: vitePreprocess(),
	kit: {
		adapter: adapter({ pages: site, assets: site, precompress: false, strict: true }),
		outDir: kitDir,
		inlineStyleThreshold: 0
	}
};

export default config;
