// A bridge that records every call in order and answers commands from a table.
// A handler that throws makes the call reject with what it threw, as the shell does
// with its error texts.
import { decodeAnswer, type Bridge, type CommandArgs, type CommandName, type CommandResult, type ShellEvent, type WindowRef } from '../bridge';
import type { GameEntry, LauncherDeps } from '../launcher.svelte';

export type Answer = (args: Record<string, unknown>) => unknown;

export interface Call {
	command: string;
	args?: Record<string, unknown>;
}

export class FakeBridge implements Bridge {
	calls: Call[] = [];
	windows: WindowRef[] = [{ label: 'main' }, { label: 'splashscreen' }];
	/** Window operations ("window.show", ...) that fail. */
	failing = new Set<string>();
	installRoot = 'C:\\VELMORA_LAUNCHER\\jeux\\';
	studioOrigin: string | undefined = 'https://studio.test';
	listeners = new Map<string, Array<(event: ShellEvent) => void>>();

	constructor(public answers: Record<string, Answer> = {}) {}

	// Answers go through the same check as the shell's, so a test cannot hand the page
	// an answer that the real bridge would refuse.
	async invoke<C extends CommandName>(command: C, args: CommandArgs<C>): Promise<CommandResult<C>> {
		const recorded: Record<string, unknown> = { ...args };
		this.calls.push({ command, args: recorded });
		const answer = this.answers[command];
		if (!answer) throw `unknown command: ${command}`;
		return decodeAnswer(command, await answer(recorded));
	}

	async listen(event: string, handler: (event: ShellEvent) => void): Promise<() => void> {
		await this.#window('listen', event);
		this.listeners.set(event, [...(this.listeners.get(event) ?? []), handler]);
		return () => {};
	}

	emit(event: string, payload: unknown): void {
		for (const handler of this.listeners.get(event) ?? []) handler({ event, payload });
	}

	async listWindows(): Promise<WindowRef[]> {
		await this.#window('window.list');
		return this.windows;
	}
	showWindow = (label: string) => this.#window('window.show', label);
	closeWindow = (label: string) => this.#window('window.close', label);
	minimizeWindow = (label: string) => this.#window('window.minimize', label);

	async #window(op: string, label?: string): Promise<void> {
		this.calls.push({ command: label === undefined ? op : `${op} ${label}` });
		if (this.failing.has(op)) throw `${op} refused`;
	}

	/** Just the command names, in call order. */
	get commands(): string[] {
		return this.calls.map((c) => c.command);
	}
}

export function game(id: number | string, overrides: Partial<GameEntry> = {}): GameEntry {
	return {
		id,
		name: `Jeu ${id}`,
		logo: `https://cdn.test/${id}.png`,
		installDir: `Jeu${id}`,
		exeName: `jeu${id}.exe`,
		versionUrl: `https://studio.test/jeu${id}/version.json`,
		gameUrl: `https://studio.test/jeu${id}.zip`,
		...overrides
	};
}

/** A promise with its settle functions, to hold a command open during a test. */
export function deferred<T = unknown>() {
	let resolve!: (value: T) => void;
	let reject!: (reason: unknown) => void;
	const promise = new Promise<T>((res, rej) => {
		resolve = res;
		reject = rej;
	});
	return { promise, resolve, reject };
}

export function deps(bridge: FakeBridge, alerts: string[] = []): LauncherDeps {
	return {
		bridge,
		alert: (message) => {
			alerts.push(message);
		},
		sleep: (ms) => new Promise((resolve) => setTimeout(resolve, ms)),
		studioOrigin: 'https://build.test',
		launcherVersionPath: '/launcher_version.json'
	};
}
