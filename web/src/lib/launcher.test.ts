import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { FakeBridge, deferred, deps, game, type Answer } from './testing/fake-bridge';
import { Launcher, roundProgress, timeLeftText, type GameEntry } from './launcher.svelte';
import { MAX_FIELD_LENGTH } from './documents';

const CURRENT = JSON.stringify({ version: '2.0.0', url: 'https://studio.test/update.exe' });

/** A studio with a current launcher, the given catalogue and installed games. */
function studio(games: GameEntry[], installed: Array<GameEntry['id']> = [], updateAnswer = 'up-to-date') {
	return new FakeBridge({
		get_version_json: () => CURRENT,
		get_games_list: () => JSON.stringify(games),
		check_install: (args) => installed.some((id) => games.find((g) => g.id === id)?.installDir === args.installDir),
		check_for_update: () => updateAnswer
	});
}

let errors: ReturnType<typeof vi.spyOn>;
beforeEach(() => {
	vi.useFakeTimers();
	errors = vi.spyOn(console, 'error').mockImplementation(() => {});
});
afterEach(() => {
	vi.useRealTimers();
	vi.restoreAllMocks();
});

async function startup(bridge: FakeBridge): Promise<Launcher> {
	const launcher = new Launcher(deps(bridge));
	const done = launcher.runStartup();
	await vi.runAllTimersAsync();
	await done;
	return launcher;
}

function loggedMessages(): unknown[] {
	return errors.mock.calls.map((call: unknown[]) => call[0]);
}

describe('start-up sequence', () => {
	it('checks games one after another and hands over from the splash to the main window', async () => {
		const games = [game(1), game(2), game(3)];
		const bridge = studio(games, [2], '1.4.0');
		const launcher = await startup(bridge);

		expect(bridge.commands).toEqual([
			'window.list',
			'listen download-progress',
			'listen install-progress',
			'get_version_json',
			'get_games_list',
			'check_install',
			'check_install',
			'check_for_update',
			'check_install',
			'window.show main',
			'window.close splashscreen'
		]);
		expect(bridge.calls[3].args).toEqual({ url: 'https://studio.test/launcher_version.json' });
		expect(bridge.calls.slice(5, 9).map((c) => c.args)).toEqual([
			{ installDir: 'Jeu1', exeName: 'jeu1.exe' },
			{ installDir: 'Jeu2', exeName: 'jeu2.exe' },
			{ installDir: 'Jeu2', updateUrl: 'https://studio.test/jeu2/version.json' },
			{ installDir: 'Jeu3', exeName: 'jeu3.exe' }
		]);
		expect(launcher.games).toEqual(games);
		expect([...launcher.installed]).toEqual([[1, false], [2, true], [3, false]]);
		expect([...launcher.updates]).toEqual([[2, true]]);
		expect(launcher.mainWindow).toEqual({ label: 'main' });
		expect(launcher.launcherUpdate).toBeNull();
		expect(errors).not.toHaveBeenCalled();
	});

	it.each([
		['1.4.0', true],
		['', true],
		['up-to-date', false]
	])('flags an installed game whose update check answers %j: %s', async (answer, flagged) => {
		const launcher = await startup(studio([game(7)], [7], answer));
		expect(launcher.updates.get(7) === true).toBe(flagged);
		expect(launcher.installed.get(7)).toBe(true);
	});

	it.each([['2.0.1'], ['1.9.0'], ['2.0.0-beta'], [undefined]])(
		'treats launcher version %j as outdated and loads no catalogue',
		async (version) => {
			const offer = { version, url: 'https://studio.test/update.exe' };
			const bridge = studio([game(1)], [1]);
			bridge.answers.get_version_json = () => JSON.stringify(offer);
			const launcher = await startup(bridge);

			expect(bridge.commands).toEqual([
				'window.list',
				'listen download-progress',
				'listen install-progress',
				'get_version_json',
				'window.show main',
				'window.close splashscreen'
			]);
			expect(launcher.launcherUpdate).toEqual(offer);
			expect(launcher.games).toEqual([]);
			expect(errors).not.toHaveBeenCalled();
		}
	);

	it('logs both failures of an unreachable server and shows an empty library after 1500 ms', async () => {
		const unreachable: Answer = (args) => {
			throw `error sending request for url (${String(args.url ?? 'https://studio.test/games.json')})`;
		};
		const bridge = new FakeBridge({ get_version_json: unreachable, get_games_list: unreachable });
		const launcher = new Launcher(deps(bridge));
		const done = launcher.runStartup();

		await vi.advanceTimersByTimeAsync(1499);
		expect(bridge.commands).not.toContain('window.show main');
		expect(loggedMessages()).toEqual([
			'Impossible de vérifier la version du launcher',
			'Erreur lors du chargement des jeux'
		]);
		expect(errors.mock.calls[0][1]).toBe('error sending request for url (https://studio.test/launcher_version.json)');

		await vi.advanceTimersByTimeAsync(1);
		await done;
		expect(bridge.commands.slice(-2)).toEqual(['window.show main', 'window.close splashscreen']);
		expect(launcher.games).toEqual([]);
		expect(launcher.launcherUpdate).toBeNull();
	});

	it.each([['not json'], ['null']])('counts an unreadable launcher version document (%s) as current', async (text) => {
		const bridge = studio([game(1)], []);
		bridge.answers.get_version_json = () => text;
		const launcher = await startup(bridge);
		expect(loggedMessages()).toEqual(['Impossible de vérifier la version du launcher']);
		expect(launcher.launcherUpdate).toBeNull();
		expect(launcher.games).toHaveLength(1);
	});

	it.each([['version'], ['url']])('counts a launcher version document with an overlong %s as unreadable', async (member) => {
		const bridge = studio([game(1)], []);
		bridge.answers.get_version_json = () =>
			JSON.stringify({ version: '9.9.9', url: 'https://studio.test/u.exe', [member]: 'v'.repeat(MAX_FIELD_LENGTH + 1) });
		const launcher = await startup(bridge);
		expect(loggedMessages()).toEqual(['Impossible de vérifier la version du launcher']);
		expect(launcher.launcherUpdate).toBeNull();
		expect(launcher.games).toHaveLength(1);
	});

	it('lists every game as not installed when one update check fails', async () => {
		const bridge = studio([game(1), game(2), game(3)], [1, 2]);
		bridge.answers.check_for_update = (args) => {
			if (args.installDir === 'Jeu2') throw 'version document unreadable';
			return 'up-to-date';
		};
		const launcher = await startup(bridge);
		expect(loggedMessages()).toEqual(['Erreur lors du chargement des jeux']);
		expect(launcher.games.map((g) => g.id)).toEqual([1, 2, 3]);
		expect(launcher.installed.size).toBe(0);
		expect(launcher.updates.size).toBe(0);
		// The sequence stops at the failure: the third game is never asked about.
		expect(bridge.calls.filter((c) => c.args?.installDir === 'Jeu3')).toEqual([]);
		expect(bridge.commands.slice(4)).toEqual(['get_games_list', 'check_install', 'check_for_update', 'check_install', 'check_for_update', 'window.show main', 'window.close splashscreen']);
		expect(bridge.commands.at(-1)).toBe('window.close splashscreen');
	});

	it.each([['{"games": []}'], ['42'], ['[{']])('shows an empty grid for a catalogue that is not a list: %s', async (text) => {
		const bridge = studio([]);
		bridge.answers.get_games_list = () => text;
		const launcher = await startup(bridge);
		expect(loggedMessages()).toEqual(['Erreur lors du chargement des jeux']);
		expect(launcher.games).toEqual([]);
		expect(bridge.commands).not.toContain('check_install');
	});

	it('leaves out elements that are not catalogue entries and checks the others as usual', async () => {
		const { installDir: _dropped, ...withoutInstallDir } = game(4);
		const malformed: unknown[] = [
			null,
			'Jeu 9',
			[game(9)],
			{ ...game(9), id: null },
			{ ...game(9), id: { n: 9 } },
			{ ...game(9), name: 9 },
			{ ...game(9), logo: undefined },
			{ ...game(9), exeName: ['jeu.exe'] },
			{ ...game(9), versionUrl: 1 },
			{ ...game(9), gameUrl: false },
			withoutInstallDir
		];
		const valid = [game(1), { ...game('deux'), extra: 'ignored' }];
		const bridge = studio([], [1]);
		bridge.answers.get_games_list = () => JSON.stringify([malformed[0], valid[0], ...malformed.slice(1), valid[1]]);
		bridge.answers.check_install = (args) => args.installDir === 'Jeu1';
		const launcher = await startup(bridge);

		expect(launcher.games).toEqual([game(1), game('deux')]);
		expect(bridge.commands.slice(4, -2)).toEqual(['get_games_list', 'check_install', 'check_for_update', 'check_install']);
		expect([...launcher.installed]).toEqual([[1, true], ['deux', false]]);
		expect(loggedMessages()).toEqual(malformed.map(() => 'Entrée du catalogue ignorée'));
		expect(errors.mock.calls.map((call: unknown[]) => call[1])).toEqual(JSON.parse(JSON.stringify(malformed)));
	});

	it('leaves out an entry with a text longer than any real one, and shows the rest', async () => {
		const long = 'x'.repeat(MAX_FIELD_LENGTH + 1);
		const oversized = (['id', 'name', 'logo', 'installDir', 'exeName', 'versionUrl', 'gameUrl'] as const).map((member) => ({
			...game(9),
			[member]: long
		}));
		// At the bound itself an entry is still a game.
		const longest = game(2, { name: 'n'.repeat(MAX_FIELD_LENGTH) });
		const bridge = studio([], [1]);
		bridge.answers.get_games_list = () => JSON.stringify([game(1), ...oversized, longest]);
		bridge.answers.check_install = (args) => args.installDir === 'Jeu1';
		const launcher = await startup(bridge);

		expect(launcher.games).toEqual([game(1), longest]);
		expect(bridge.commands.slice(4, -2)).toEqual(['get_games_list', 'check_install', 'check_for_update', 'check_install']);
		expect(loggedMessages()).toEqual(oversized.map(() => 'Entrée du catalogue ignorée'));
		expect(bridge.commands.slice(-2)).toEqual(['window.show main', 'window.close splashscreen']);
	});

	it('issues no per-game command for an empty catalogue', async () => {
		const bridge = studio([]);
		const launcher = await startup(bridge);
		expect(bridge.commands).not.toContain('check_install');
		expect(launcher.games).toEqual([]);
		expect(errors).not.toHaveBeenCalled();
	});

	it.each([
		['window.list', ['window.list']],
		['listen', ['window.list', 'listen download-progress']],
		['window.show', ['window.list', 'listen download-progress', 'listen install-progress', 'get_version_json', 'get_games_list', 'window.show main']]
	])('stops at once when %s fails', async (failing, expected) => {
		const bridge = studio([]);
		bridge.failing.add(failing);
		await startup(bridge);
		expect(bridge.commands).toEqual(expected);
		expect(loggedMessages()).toEqual(["Erreur critique d'initialisation"]);
	});

	it('skips the windows it does not find', async () => {
		const bridge = studio([]);
		bridge.windows = [{ label: 'main' }];
		const launcher = await startup(bridge);
		expect(bridge.commands.at(-1)).toBe('window.show main');
		expect(errors).not.toHaveBeenCalled();

		const alone = studio([]);
		alone.windows = [];
		const headless = await startup(alone);
		expect(alone.commands.at(-1)).toBe('get_games_list');
		expect(headless.mainWindow).toBeNull();
		expect(launcher.mainWindow).toEqual({ label: 'main' });
	});

	it("uses the build's studio origin when the shell gives none", async () => {
		const bridge = studio([]);
		bridge.studioOrigin = undefined;
		await startup(bridge);
		expect(bridge.calls[3].args).toEqual({ url: 'https://build.test/launcher_version.json' });
	});

	it("reads the launcher version document at the build's own path", async () => {
		const bridge = studio([game(1)]);
		const launcher = new Launcher({ ...deps(bridge), launcherVersionPath: '/launcher_version-linux.json' });
		const done = launcher.runStartup();
		await vi.runAllTimersAsync();
		await done;
		expect(bridge.calls[3]).toEqual({
			command: 'get_version_json',
			args: { url: 'https://studio.test/launcher_version-linux.json' }
		});
		expect(launcher.games).toEqual([game(1)]);
	});
});

describe('without the studio', () => {
	const unreachable: Answer = () => {
		throw 'error sending request for url (https://studio.test/games.json)';
	};

	function memoryStorage() {
		const items = new Map<string, string>();
		return { getItem: (key: string) => items.get(key) ?? null, setItem: (key: string, value: string) => void items.set(key, value) };
	}

	async function start(bridge: FakeBridge, storage: ReturnType<typeof memoryStorage>): Promise<Launcher> {
		const launcher = new Launcher({ ...deps(bridge), storage });
		const done = launcher.runStartup();
		await vi.runAllTimersAsync();
		await done;
		return launcher;
	}

	it('shows the installed games of the last catalogue, startable, with no update asked for', async () => {
		const storage = memoryStorage();
		const games = [game(1), game(2), game(3)];
		const online = await start(studio(games, [1, 3], '1.1.0'), storage);
		expect([online.offline, online.shownGames.length]).toEqual([false, 3]);

		const bridge = studio(games, [1, 3]);
		bridge.answers.get_version_json = unreachable;
		bridge.answers.get_games_list = unreachable;
		const offline = await start(bridge, storage);
		expect(offline.offline).toBe(true);
		expect(offline.shownGames.map((g) => g.id)).toEqual([1, 3]);
		expect(offline.shownGames.map((g) => offline.cardState(g.id))).toEqual(['installed', 'installed']);
		expect(bridge.commands.filter((c) => c.startsWith('check'))).toEqual(['check_install', 'check_install', 'check_install']);
		expect(loggedMessages()).toEqual(['Impossible de vérifier la version du launcher', 'Erreur lors du chargement des jeux']);
		expect(bridge.commands.slice(-2)).toEqual(['window.show main', 'window.close splashscreen']);
	});

	it('stays the empty library on a first start, and keeps no catalogue it could not read', async () => {
		const storage = memoryStorage();
		const bridge = studio([]);
		bridge.answers.get_games_list = unreachable;
		const first = await start(bridge, storage);
		expect([first.offline, first.games]).toEqual([true, []]);

		bridge.answers.get_games_list = () => 'not json';
		const unreadable = await start(bridge, storage);
		expect([unreadable.offline, storage.getItem('velmora-launcher.catalogue')]).toEqual([false, null]);
	});
});

describe('download progress', () => {
	it.each([
		[42.4, 42],
		[42.5, 43],
		[0, 0],
		[99.5, 100],
		[100, 100]
	])('rounds %d to %d', (payload, expected) => {
		expect(roundProgress(payload)).toBe(expected);
	});

	it('follows the events once subscribed and ignores payloads that are not numbers', async () => {
		const bridge = studio([]);
		const launcher = await startup(bridge);
		bridge.emit('download-progress', 42.5);
		expect(launcher.progress).toBe(43);
		bridge.emit('download-progress', 'x');
		expect(launcher.progress).toBe(43);
		bridge.emit('download-progress', 42.4);
		expect(launcher.progress).toBe(42);
	});
});

describe('game actions', () => {
	const g = game(5, { installDir: 'Mon Jeu' });

	function actor(answers: Record<string, Answer>, flags: { installed?: boolean; update?: boolean } = {}) {
		const bridge = new FakeBridge(answers);
		const alerts: string[] = [];
		const launcher = new Launcher(deps(bridge, alerts));
		launcher.games = [g, game(6)];
		launcher.installed = new Map([[6, true], ...(flags.installed ? ([[5, true]] as const) : [])]);
		launcher.updates = new Map([[6, true], ...(flags.update ? ([[5, true]] as const) : [])]);
		return { bridge, alerts, launcher };
	}

	const installAnswers: Record<string, Answer> = {
		get_version_json: () => '{"version":"1.2.0"}',
		install_game: () => 'Installation terminée'
	};

	interface ActionCase {
		name: string;
		flags: { installed?: boolean; update?: boolean };
		answers: Record<string, Answer>;
		calls: Array<{ command: string; args: Record<string, unknown> }>;
		installed: boolean;
		update: boolean | undefined;
	}

	it.each<ActionCase>([
		{
			name: 'installs an available game',
			flags: {},
			answers: installAnswers,
			calls: [
				{ command: 'get_version_json', args: { url: g.versionUrl } },
				{ command: 'install_game', args: { url: g.gameUrl, destPath: 'C:\\VELMORA_LAUNCHER\\jeux\\Mon Jeu', version: '1.2.0' } }
			],
			installed: true,
			update: undefined
		},
		{
			name: 'updates a flagged game with the version its check answers',
			flags: { installed: true, update: true },
			answers: { check_for_update: () => '1.4.0', install_game: () => 'Installation terminée' },
			calls: [
				{ command: 'check_for_update', args: { installDir: 'Mon Jeu', updateUrl: g.versionUrl } },
				{ command: 'install_game', args: { url: g.gameUrl, destPath: 'C:\\VELMORA_LAUNCHER\\jeux\\Mon Jeu', version: '1.4.0' } }
			],
			installed: true,
			update: false
		},
		{
			name: 'clears the flag without reinstalling when the game became current',
			flags: { installed: true, update: true },
			answers: { check_for_update: () => 'up-to-date' },
			calls: [{ command: 'check_for_update', args: { installDir: 'Mon Jeu', updateUrl: g.versionUrl } }],
			installed: true,
			update: false
		},
		{
			name: 'launches an installed game',
			flags: { installed: true },
			answers: { launch_game: () => null },
			calls: [{ command: 'launch_game', args: { installDir: 'Mon Jeu', exeName: 'jeu5.exe' } }],
			installed: true,
			update: undefined
		}
	])('$name', async ({ flags, answers, calls, installed, update }) => {
		const { bridge, alerts, launcher } = actor(answers, flags);
		await launcher.runGameAction(g);
		expect(bridge.calls).toEqual(calls);
		expect(alerts).toEqual([]);
		expect(launcher.installed.get(5)).toBe(installed);
		expect(launcher.updates.get(5)).toBe(update);
		// The other game's flags stay as they were.
		expect([launcher.installed.get(6), launcher.updates.get(6)]).toEqual([true, true]);
		expect([launcher.busyGameId, launcher.progress, launcher.statusText]).toEqual([null, 0, '']);
	});

	it.each([
		['Installation...', {}, 'get_version_json'],
		['Mise à jour...', { installed: true, update: true }, 'check_for_update'],
		['Lancement...', { installed: true }, 'launch_game']
	])('shows %s while the first call runs, then resets', async (status, flags, command) => {
		const pending = deferred();
		const { launcher, bridge } = actor({ [command]: () => pending.promise }, flags);
		const action = launcher.runGameAction(g);
		await Promise.resolve();
		expect([launcher.busyGameId, launcher.statusText, launcher.progress]).toEqual([5, status, 0]);
		expect(bridge.commands).toEqual([command]);

		launcher.progress = 37;
		pending.reject('stopped');
		await action;
		expect([launcher.busyGameId, launcher.statusText, launcher.progress]).toEqual([null, '', 0]);
	});

	const fails =
		(text: string): Answer =>
		() => {
			throw text;
		};

	it.each<[string, { installed?: boolean; update?: boolean }, Record<string, Answer>, string]>([
		['the version document fetch', {}, { get_version_json: fails('error sending request for url (x)') }, 'error sending request for url (x)'],
		['the download', {}, { ...installAnswers, install_game: fails('HTTP status server error (404 Not Found)') }, 'HTTP status server error (404 Not Found)'],
		['the update check', { installed: true, update: true }, { check_for_update: fails('refused') }, 'refused'],
		['the update install', { installed: true, update: true }, { check_for_update: () => '2.0', install_game: fails('disk full') }, 'disk full'],
		['the launch', { installed: true }, { launch_game: fails('Accès refusé. (os error 5)') }, 'Accès refusé. (os error 5)']
	])('reports a failure of %s and keeps the card as it was', async (_what, flags, answers, text) => {
		const { launcher, alerts } = actor(answers, flags);
		const before = [new Map(launcher.installed), new Map(launcher.updates)];
		await launcher.runGameAction(g);
		expect(alerts).toEqual(["Erreur lors de l'action : " + text]);
		expect([launcher.installed, launcher.updates]).toEqual(before);
		expect([launcher.busyGameId, launcher.progress, launcher.statusText]).toEqual([null, 0, '']);
	});

	it.each([
		['{"version":', '{"version":'],
		['null', 'null'],
		['[]', '[]'],
		['{}', '{}'],
		['{"version":1.2}', '{"version":1.2}'],
		['an overlong version', JSON.stringify({ version: '1'.repeat(MAX_FIELD_LENGTH + 1) })]
	])('reports a game version document that gives no usable version: %s', async (_case, text) => {
		const { launcher, alerts, bridge } = actor({ get_version_json: () => text, install_game: () => '' });
		await launcher.runGameAction(g);
		expect(alerts).toHaveLength(1);
		expect(alerts[0]).toMatch(/^Erreur lors de l'action : .+/);
		expect(bridge.commands).toEqual(['get_version_json']);
		expect(launcher.installed.get(5)).toBeUndefined();
	});

	it.each([[''], ['.'], ['..'], ['a\\b'], ['a/b'], ['C:'], ['x*'], ['"q"'], ['tab\t'], ['a|b']])(
		'refuses installDir %j before any command',
		async (installDir) => {
			const bridge = new FakeBridge({ ...installAnswers, launch_game: () => null });
			const alerts: string[] = [];
			const launcher = new Launcher(deps(bridge, alerts));
			await launcher.runGameAction(game(9, { installDir }));
			expect(bridge.calls).toEqual([]);
			expect(alerts).toHaveLength(1);
			expect(alerts[0].startsWith("Erreur lors de l'action : ")).toBe(true);
			expect(launcher.busyGameId).toBeNull();
		}
	);

	it('keeps the progress display until the alert is dismissed', async () => {
		const dismissed = deferred<void>();
		const bridge = new FakeBridge({ get_version_json: () => { throw 'down'; } });
		const launcher = new Launcher({ ...deps(bridge), alert: () => dismissed.promise });
		const action = launcher.runGameAction(g);
		await vi.advanceTimersByTimeAsync(0);
		expect([launcher.busyGameId, launcher.statusText]).toEqual([5, 'Installation...']);
		dismissed.resolve();
		await action;
		expect(launcher.busyGameId).toBeNull();
	});

	it('starts no second action on a game while its first runs, but lets other games act', async () => {
		const download = deferred();
		const { launcher, bridge } = actor({ ...installAnswers, install_game: () => download.promise, launch_game: () => null });
		const first = launcher.runGameAction(g);
		await vi.advanceTimersByTimeAsync(0);
		expect(launcher.isRunning(5)).toBe(true);

		await launcher.runGameAction(g);
		expect(bridge.commands).toEqual(['get_version_json', 'install_game']);

		// Another card stays usable and takes over the display; the first game's card
		// still refuses a second start while its install runs.
		launcher.installed = new Map([[6, true]]);
		launcher.updates = new Map();
		const other = launcher.runGameAction(game(6));
		await vi.advanceTimersByTimeAsync(0);
		expect(bridge.commands.at(-1)).toBe('launch_game');
		await other;

		download.resolve('Installation terminée');
		await first;
		expect(launcher.isRunning(5)).toBe(false);
		expect(launcher.installed.get(5)).toBe(true);
	});
});

describe('launcher update', () => {
	function outdated(answer: Answer) {
		const bridge = new FakeBridge({ update_launcher: answer });
		const launcher = new Launcher(deps(bridge));
		launcher.launcherUpdate = { version: '2.1.0', url: 'https://studio.test/VelmoraSetup.exe' };
		return { bridge, launcher };
	}

	it('asks for the update once while an attempt runs', async () => {
		const { bridge, launcher } = outdated(() => new Promise(() => {}));
		launcher.updateLauncher();
		launcher.updateLauncher();
		await vi.advanceTimersByTimeAsync(0);
		expect(bridge.calls).toEqual([{ command: 'update_launcher', args: { url: 'https://studio.test/VelmoraSetup.exe' } }]);
		expect(launcher.launcherUpdateRunning).toBe(true);
	});

	it('reports a launcher version document without an address and asks nothing', async () => {
		const { bridge, launcher } = outdated(() => null);
		launcher.launcherUpdate = { version: '2.1.0' };
		await launcher.updateLauncher();
		expect(bridge.calls).toEqual([]);
		expect(launcher.launcherUpdateError).toBe(
			"La mise à jour du launcher a échoué : le document de version du launcher n'indique pas d'adresse"
		);
	});

	it('reports a failed attempt and allows another', async () => {
		let fail = true;
		const { bridge, launcher } = outdated(() => {
			if (fail) throw 'error sending request for url (https://studio.test/VelmoraSetup.exe)';
			return new Promise(() => {});
		});
		await launcher.updateLauncher();
		expect(launcher.launcherUpdateError).toBe(
			'La mise à jour du launcher a échoué : error sending request for url (https://studio.test/VelmoraSetup.exe)'
		);
		expect(launcher.launcherUpdateRunning).toBe(false);

		fail = false;
		launcher.updateLauncher();
		await vi.advanceTimersByTimeAsync(0);
		expect(bridge.commands).toEqual(['update_launcher', 'update_launcher']);
		expect(launcher.launcherUpdateError).toBe('');
	});
});

describe('title-bar buttons', () => {
	it('act on the main window and do nothing without one', async () => {
		const bridge = studio([]);
		bridge.failing.add('window.close');
		const launcher = new Launcher(deps(bridge));
		launcher.minimize();
		launcher.close();
		expect(bridge.calls).toEqual([]);

		launcher.mainWindow = { label: 'main' };
		launcher.minimize();
		launcher.close();
		await vi.advanceTimersByTimeAsync(0);
		expect(bridge.commands).toEqual(['window.minimize main', 'window.close main']);
		expect(errors).not.toHaveBeenCalled();
	});
});

describe('per-game progress', () => {
	const a = game(1, { installDir: 'Alpha' });
	const b = game(2, { installDir: 'Beta' });
	const root = 'C:\\VELMORA_LAUNCHER\\jeux\\';

	async function twoInstalls() {
		const downloads = new Map([
			[`${root}Alpha`, deferred()],
			[`${root}Beta`, deferred()]
		]);
		const bridge = new FakeBridge({
			get_version_json: (args) => (String(args.url).includes('launcher') ? CURRENT : '{"version":"1.0"}'),
			get_games_list: () => JSON.stringify([a, b]),
			check_install: () => false,
			install_game: (args) => downloads.get(args.destPath as string)!.promise,
			cancel_install: (args) => {
				downloads.get(args.destPath as string)!.reject('Installation annulée');
				return true;
			}
		});
		const alerts: string[] = [];
		let clock = 0;
		const launcher = new Launcher({ ...deps(bridge, alerts), now: () => clock });
		const started = launcher.runStartup();
		await vi.runAllTimersAsync();
		await started;
		const actions = [launcher.runGameAction(a), launcher.runGameAction(b)];
		await vi.advanceTimersByTimeAsync(0);
		const progress = (destPath: string, received: number, stage = 'download', at = clock) => {
			clock = at;
			bridge.emit('install-progress', { destPath, stage, received, total: 100e6, unpacked: 0, entries: 0 });
		};
		return { bridge, alerts, launcher, downloads, actions, progress };
	}

	it('keeps each install on its own card, with its speed and time left', async () => {
		const { bridge, launcher, progress, downloads, actions } = await twoInstalls();
		progress(`${root}Alpha`, 0, 'download', 0);
		progress(`${root}Beta`, 0, 'download', 0);
		// Alpha at 10 MB/s, Beta at 2 MB/s; the shared event must not mix them.
		for (let second = 1; second <= 3; second++) {
			progress(`${root}Alpha`, second * 10e6, 'download', second * 1000);
			progress(`${root}Beta`, second * 2e6, 'download', second * 1000);
			bridge.emit('download-progress', 99);
		}
		expect(launcher.activityText(1)).toBe('Installation... 30%');
		expect(launcher.activityText(2)).toBe('Installation... 6%');
		expect(launcher.activityRate(1)).toBe('10,0 Mo/s · 7 s restantes');
		expect(launcher.activityRate(2)).toBe('2,0 Mo/s · 47 s restantes');

		// A burst of one fast second moves the figure, but not all the way.
		progress(`${root}Alpha`, 60e6, 'resume', 4000);
		expect(launcher.activityText(1)).toBe('Reprise du téléchargement... 60%');
		const speed = launcher.activity.get(1)!.speed!;
		expect(speed).toBeGreaterThan(10e6);
		expect(speed).toBeLessThan(30e6);

		downloads.get(`${root}Alpha`)!.resolve('Installation terminée');
		downloads.get(`${root}Beta`)!.resolve('Installation terminée');
		await Promise.all(actions);
		expect(launcher.activity.size).toBe(0);
	});

	it('shows the unpacking by entries, without a rate', async () => {
		const { bridge, launcher } = await twoInstalls();
		bridge.emit('install-progress', { destPath: `${root}Beta`, stage: 'unpack', received: 5, total: 5, unpacked: 3, entries: 4 });
		expect(launcher.activityText(2)).toBe('Décompression... 75%');
		expect(launcher.activityRate(2)).toBe('');
		// Malformed events and unknown folders change nothing.
		for (const payload of [null, 42, { destPath: `${root}Beta`, stage: 'boom' }, { destPath: 'elsewhere', stage: 'unpack', received: 0, total: null, unpacked: 1, entries: 1 }]) {
			bridge.emit('install-progress', payload);
		}
		expect(launcher.activityText(2)).toBe('Décompression... 75%');
		expect(launcher.activityText(1)).toBe('Installation... 0%');
	});

	it('shows an update that fetches only what changed with the size it fetches', async () => {
		const { bridge, launcher } = await twoInstalls();
		bridge.emit('install-progress', { destPath: `${root}Alpha`, stage: 'update', received: 786432, total: 1572864, unpacked: 0, entries: 0 });
		expect(launcher.activityText(1)).toBe('Mise à jour (1,5 Mo) 50%');
		bridge.emit('install-progress', { destPath: `${root}Alpha`, stage: 'unpack', received: 0, total: null, unpacked: 1, entries: 4 });
		expect(launcher.activityText(1)).toBe('Décompression... 25%');
	});

	it('cancels one install without an alert; the other goes on and the card returns to its state', async () => {
		const { bridge, alerts, launcher, downloads, actions } = await twoInstalls();
		await launcher.cancelInstall(a);
		await launcher.cancelInstall(a); // a second click while the first is under way asks nothing more
		await actions[0];
		expect(bridge.calls.filter((c) => c.command === 'cancel_install')).toEqual([
			{ command: 'cancel_install', args: { destPath: `${root}Alpha` } }
		]);
		expect(alerts).toEqual([]);
		expect([launcher.isRunning(1), launcher.cardState(1)]).toEqual([false, 'available']);
		expect(launcher.isRunning(2)).toBe(true);

		downloads.get(`${root}Beta`)!.reject('disk full');
		await actions[1];
		expect(alerts).toEqual(["Erreur lors de l'action : disk full"]);
	});

	it.each([
		[0.4, '1 s restantes'],
		[45, '45 s restantes'],
		[61, '2 min restantes'],
		[3540, '59 min restantes'],
		[3600, '1 h 00 restantes'],
		[5400, '1 h 30 restantes']
	])('says %d seconds as "%s"', (seconds, text) => {
		expect(timeLeftText(seconds)).toBe(text);
	});
});
