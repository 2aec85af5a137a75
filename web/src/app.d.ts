// See https://svelte.dev/docs/kit/types#app.d.ts
declare global {
	/** Origin of the studio's web server given at build time, without a trailing slash. */
	const __STUDIO_ORIGIN__: string;
	namespace App {}
}

export {};
