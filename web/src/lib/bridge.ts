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

/**
 * Every command the page calls, with its arguments and the answer the page uses. Commands
 * whose answer only means "done" answer void here.
 */
export interface Commands {
	get_version_json: { args: { url: string }; result: string };
	get_games_list: { args: Record<string, never>; result: string };
	check_install: { args: { installDir: string; exeName: string }; result: boolean };
	check_for_update: { args: { installDir: string; updateUrl: string }; result: string };
	install_game: { args: { url: string; destPath: string; version: string }; result: void };
	/** True when an install was running for that folder. */
	cancel_install: { args: { destPath: string }; result: boolean };
	launch_game: { args: { installDir: string; exeName: string }; result: void };
	update_launcher: { args: { url: string }; result: void };
	// Beside the seven, what players expect of a launcher: remove, check, mend, show.
	uninstall_game: { args: { installDir: string }; result: void };
	verify_game: { args: { installDir: string; url: string }; result: string };
	repair_game: { args: { installDir: string; url: string }; result: void };
	open_install_folder: { args: { installDir: string }; result: void };
}

export type CommandName = keyof Commands;
export type CommandArgs<C extends CommandName> = Commands[C]['args'];
export type CommandResult<C extends CommandName> = Commands[C]['result'];

// An answer of the expected kind, or null.
type Decoder<T> = (answer: unknown) => { value: T } | null;

const text: Decoder<string> = (answer) => (typeof answer === 'string' ? { value: answer } : null);
const flag: Decoder<boolean> = (answer) => (typeof answer === 'boolean' ? { value: answer } : null);
const done: Decoder<void> = () => ({ value: undefined });

// What each command's answer must be; anything else is refused here rather than taken
// for something it is not further in.
const decoders: { [C in CommandName]: Decoder<CommandResult<C>> } = {
	get_version_json: text,
	get_games_list: text,
	check_install: flag,
	check_for_update: text,
	install_game: done,
	cancel_install: flag,
	launch_game: done,
	update_launcher: done,
	uninstall_game: done,
	verify_game: text,
	repair_game: done,
	open_install_folder: done
};

/** The command's answer as the page uses it; rejects (with a text) an answer of another kind. */
export function decodeAnswer<C extends CommandName>(command: C, answer: unknown): CommandResult<C> {
	const decoded = decoders[command](answer);
	if (decoded === null) throw `Réponse inattendue de ${command} : ${JSON.stringify(answer) ?? String(answer)}`;
	return decoded.value;
}

export interface Bridge {
	/** Calls a native command; rejects with the command's error text. */
	invoke<C extends CommandName>(command: C, args: CommandArgs<C>): Promise<CommandResult<C>>;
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
		invoke: async (command, args) => decodeAnswer(command, await call((s) => s.invoke(command, args))),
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
