// See https://svelte.dev/docs/kit/types#app.d.ts
declare global {
	/** Origin of the studio's web server given at build time, without a trailing slash. */
	const __STUDIO_ORIGIN__: string;
	/** Path of the launcher version document on that server, given at build time. */
	const __LAUNCHER_VERSION_PATH__: string;
	namespace App {}
}

export {};
