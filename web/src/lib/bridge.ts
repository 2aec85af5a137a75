// The one module that knows about the native shell. Everything else talks to the
// typed `Bridge` below, which tests replace with a recording fake.

/** A window of the program, as the shell lists it. */
export interface WindowRef {
	label: string;
}

export interface ShellEvent {
	event: string;
	payload: unknown;
}

export interface Bridge {
	/** Calls a native command; rejects with the command's error text. */
	invoke(command: string, args?: Record<string, unknown>): Promise<unknown>;
	/** Resolves once the subscription is registered, with a function that removes it. */
	listen(event: string, handler: (event: ShellEvent) => void): Promise<() => void>;
	listWindows(): Promise<WindowRef[]>;
	showWindow(label: string): Promise<void>;
	closeWindow(label: string): Promise<void>;
	minimizeWindow(label: string): Promise<void>;
	/** Folder under which games are installed, ending with the platform's separator. */
	readonly installRoot: string;
	/** The studio's origin as the shell knows it, or undefined when it gives none. */
	readonly studioOrigin: string | undefined;
}

/** What the shell injects as `window.__VELMORA__`. */
interface VelmoraShell {
	invoke(command: string, args?: Record<string, unknown>): Promise<unknown>;
	listen(event: string, handler: (event: ShellEvent) => void): Promise<() => void>;
	window: {
		list(): Promise<Array<{ label: string }>>;
		show(label: string): Promise<void>;
		close(label: string): Promise<void>;
		minimize(label: string): Promise<void>;
	};
	readonly currentLabel?: string;
	readonly installRoot?: string;
	readonly studioOrigin?: string;
}

declare global {
	interface Window {
		__VELMORA__?: VelmoraShell;
	}
}

/** The install root the native side uses when the shell does not say otherwise. */
export const DEFAULT_INSTALL_ROOT = 'C:\\VELMORA_LAUNCHER\\jeux\\';

const MISSING_SHELL = 'Le pont du launcher est indisponible';

function shell(): VelmoraShell {
	const found = typeof window === 'undefined' ? undefined : window.__VELMORA__;
	if (!found) throw MISSING_SHELL;
	return found;
}

// Calls the shell lazily so that a missing shell shows up as a rejected promise
// carrying a text, the same way every other failure of a call does.
async function call<T>(operation: (s: VelmoraShell) => Promise<T>): Promise<T> {
	return operation(shell());
}

/** The bridge over the API that the shell injects into the page. */
export function shellBridge(): Bridge {
	return {
		invoke: (command, args = {}) => call((s) => s.invoke(command, args)),
		listen: (event, handler) => call((s) => s.listen(event, handler)),
		listWindows: () => call((s) => s.window.list()),
		showWindow: (label) => call((s) => s.window.show(label)),
		closeWindow: (label) => call((s) => s.window.close(label)),
		minimizeWindow: (label) => call((s) => s.window.minimize(label)),
		get installRoot() {
			const root = typeof window === 'undefined' ? undefined : window.__VELMORA__?.installRoot;
			return typeof root === 'string' && root !== '' ? root : DEFAULT_INSTALL_ROOT;
		},
		get studioOrigin() {
			const origin = typeof window === 'undefined' ? undefined : window.__VELMORA__?.studioOrigin;
			return typeof origin === 'string' && origin !== '' ? origin.replace(/\/+$/, '') : undefined;
		}
	};
}
