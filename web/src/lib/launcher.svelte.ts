// The library page's whole state and the operations that change it. Kept apart from
// the markup so that the start-up sequence and the card actions run in tests against
// a fake bridge.
import type { Bridge, WindowRef } from './bridge';
import {
	parseCatalogue,
	parseGameVersion,
	parseLauncherVersion,
	type GameEntry,
	type GameId,
	type LauncherVersionDocument
} from './documents';
import { isSingleName } from './single-name';

export type { GameEntry, GameId, LauncherVersionDocument } from './documents';

/** The launcher's own version, compared with the studio's launcher version document. */
export const launcherVersion = '2.0.0';

export const PROGRESS_EVENT = 'download-progress';
/** One install's own progress, naming its folder. */
export const INSTALL_PROGRESS_EVENT = 'install-progress';
/** The answer of an install the player cancelled: no alert for it. */
export const INSTALL_CANCELLED = 'Installation annulée';
export const RESUMING = 'Reprise du téléchargement...';
export const CANCEL_INSTALL_LABEL = "Annuler l'installation de";
export const CANCEL_UPDATE_LABEL = 'Annuler la mise à jour de';
export const UNPACKING = 'Décompression...';
export const UP_TO_DATE = 'up-to-date';
export const ACTION_ERROR_PREFIX = "Erreur lors de l'action : ";
export const VERSION_CHECK_FAILED = 'Impossible de vérifier la version du launcher';
export const CATALOGUE_FAILED = 'Erreur lors du chargement des jeux';
export const ENTRY_LEFT_OUT = 'Entrée du catalogue ignorée';
export const STARTUP_FAILED = "Erreur critique d'initialisation";
export const LAUNCHER_UPDATE_FAILED = 'La mise à jour du launcher a échoué : ';
const SPLASH_DELAY_MS = 1500;

export type CardState = 'update' | 'installed' | 'available';

export const INSTALL_LABEL = 'Installer';

/** What the card's button does in each state, as its text and accessible name say. */
export function actionLabel(state: CardState): string {
	return state === 'update' ? 'Mettre à jour' : state === 'installed' ? 'Lancer' : INSTALL_LABEL;
}

export interface LauncherDeps {
	bridge: Bridge;
	/** Shows a modal message; resolves once the user has dismissed it. */
	alert(message: string): void | Promise<void>;
	sleep(ms: number): Promise<void>;
	/** The studio's origin known at build time; the shell's own value wins. */
	studioOrigin: string;
	/** Path of the launcher version document on the studio's server, from the build. */
	launcherVersionPath: string;
	/** Milliseconds from a fixed point, for the download speed; performance.now() by default. */
	now?(): number;
	/** Where the last catalogue shown is kept for a start without the studio (the web
	 *  engine's local storage); none keeps nothing. */
	storage?: Pick<Storage, 'getItem' | 'setItem'>;
}

/** What a busy card shows: its own action's progress, whatever else runs. */
export interface CardActivity {
	status: string;
	/** Whole percent, 0 to 100. */
	percent: number;
	/** Set while an install runs: the folder its events name. */
	destPath?: string;
	/** Set while an action that can be stopped runs: the folder cancel_install is given,
	 *  and the cancel control's accessible name before the game's name. */
	cancelPath?: string;
	cancelLabel?: string;
	stage?: 'download' | 'resume' | 'update' | 'unpack';
	/** An update that fetches only what changed: the bytes it fetches. */
	toFetch?: number;
	/** Bytes a second, smoothed; undefined until two samples are known. */
	speed?: number;
	secondsLeft?: number;
	sample?: { at: number; received: number };
	cancelling?: boolean;
}

// Weight of the newest sample in the speed's moving average: at ten events a second the
// figure follows a real change within about a second without jumping on each piece.
const SPEED_WEIGHT = 0.15;

/** "12,5 Mo", "840 ko", "12 octets": a download size as a player reads it. */
export function sizeText(bytes: number): string {
	const format = (value: number) => value.toLocaleString('fr-FR', { maximumFractionDigits: 1 });
	if (bytes >= 1024 * 1024 * 1024) return `${format(bytes / (1024 * 1024 * 1024))} Go`;
	if (bytes >= 1024 * 1024) return `${format(bytes / (1024 * 1024))} Mo`;
	if (bytes >= 1024) return `${format(bytes / 1024)} ko`;
	return `${bytes} octet${bytes === 1 ? '' : 's'}`;
}

/** What a card shows while an update fetches only what changed: "Mise à jour (12,5 Mo)". */
export function updateFetchText(bytes: number): string {
	return `Mise à jour (${sizeText(bytes)})`;
}

/** "12,5 Mo/s": megabytes (10^6) a second, one decimal, French style. */
export function speedText(bytesPerSecond: number): string {
	return `${(bytesPerSecond / 1e6).toFixed(1).replace('.', ',')} Mo/s`;
}

/** "45 s restantes", "2 min restantes", "1 h 05 restantes". */
export function timeLeftText(seconds: number): string {
	const s = Math.max(1, Math.ceil(seconds));
	if (s < 60) return `${s} s restantes`;
	const minutes = Math.ceil(s / 60);
	if (minutes < 60) return `${minutes} min restantes`;
	return `${Math.floor(minutes / 60)} h ${String(minutes % 60).padStart(2, '0')} restantes`;
}

interface InstallProgress {
	destPath: string;
	stage: 'download' | 'resume' | 'update' | 'unpack';
	received: number;
	total: number | null;
	unpacked: number;
	entries: number;
}

function isInstallProgress(payload: unknown): payload is InstallProgress {
	if (typeof payload !== 'object' || payload === null) return false;
	const p = payload as Record<string, unknown>;
	const count = (v: unknown) => typeof v === 'number' && Number.isFinite(v) && v >= 0;
	return (
		typeof p.destPath === 'string' &&
		(p.stage === 'download' || p.stage === 'resume' || p.stage === 'update' || p.stage === 'unpack') &&
		count(p.received) &&
		(p.total === null || count(p.total)) &&
		count(p.unpacked) &&
		count(p.entries)
	);
}

/** The storage key of the last catalogue shown. */
export const KEPT_CATALOGUE_KEY = 'velmora-launcher.catalogue';

/** Rounds a download percentage to a whole number, halves up, kept within 0 to 100. */
export function roundProgress(percent: number): number {
	return Math.min(100, Math.max(0, Math.floor(percent + 0.5)));
}

/** The text of a failure, whichever layer raised it. */
export function errorText(error: unknown): string {
	if (typeof error === 'string') return error;
	if (error instanceof Error) return error.message;
	return String(error);
}

function withFlag(flags: Map<GameId, boolean>, id: GameId, value: boolean): Map<GameId, boolean> {
	const next = new Map(flags);
	next.set(id, value);
	return next;
}

export class Launcher {
	games = $state.raw<GameEntry[]>([]);
	installed = $state.raw(new Map<GameId, boolean>());
	updates = $state.raw(new Map<GameId, boolean>());
	/** The game whose action started last: the shared value below follows it. */
	busyGameId = $state<GameId | null>(null);
	/** Each running action's own display, by game. */
	activity = $state.raw(new Map<GameId, CardActivity>());
	#progress = $state(0);
	#statusText = $state('');
	mainWindow = $state.raw<WindowRef | null>(null);
	launcherUpdate = $state.raw<LauncherVersionDocument | null>(null);
	studioOrigin = $state('');
	/** A launcher update has been asked for and has not failed yet. */
	launcherUpdateRunning = $state(false);
	launcherUpdateError = $state('');
	/** Games with an action in flight; a game never runs two actions at once. */
	running = $state.raw(new Set<GameId>());
	/** The studio could not be reached: the installed games of the kept catalogue are shown. */
	offline = $state(false);

	readonly #deps: LauncherDeps;

	constructor(deps: LauncherDeps) {
		this.#deps = deps;
		this.studioOrigin = deps.studioOrigin;
	}

	/** The last progress value; setting it also sets the display of the last action's card. */
	get progress(): number {
		return this.#progress;
	}
	set progress(percent: number) {
		this.#progress = percent;
		if (this.busyGameId !== null) this.#setActivity(this.busyGameId, { percent });
	}

	/** The last status text; setting it also sets the display of the last action's card. */
	get statusText(): string {
		return this.#statusText;
	}
	set statusText(status: string) {
		this.#statusText = status;
		if (this.busyGameId !== null) this.#setActivity(this.busyGameId, { status });
	}

	/** Changes a running action's display; nothing when the game has none. */
	#setActivity(id: GameId, change: Partial<CardActivity>): void {
		const current = this.activity.get(id);
		if (!current || !this.running.has(id)) return;
		const next = new Map(this.activity);
		next.set(id, { ...current, ...change });
		this.activity = next;
	}

	/** The text a busy card shows above its bar. */
	activityText(id: GameId): string {
		const a = this.activity.get(id);
		if (!a) return '';
		const status =
			a.stage === 'resume'
				? RESUMING
				: a.stage === 'unpack'
					? UNPACKING
					: a.stage === 'update' && a.toFetch !== undefined
						? updateFetchText(a.toFetch)
						: a.status;
		return `${status} ${a.percent}%`;
	}

	/** Speed and time left of a download, once known: "12,5 Mo/s · 2 min restantes". */
	activityRate(id: GameId): string {
		const a = this.activity.get(id);
		if (!a || a.stage === 'unpack' || a.speed === undefined || a.speed <= 0) return '';
		const left = a.secondsLeft === undefined ? '' : ` · ${timeLeftText(a.secondsLeft)}`;
		return speedText(a.speed) + left;
	}

	/** An "install-progress" event: the card of the install it names follows it. */
	onInstallProgress(payload: unknown): void {
		if (!isInstallProgress(payload)) return;
		const event = payload;
		const found = [...this.activity].find(([, a]) => a.destPath === event.destPath);
		if (!found) return;
		const [id, a] = found;
		if (event.stage === 'unpack') {
			const percent = event.entries > 0 ? roundProgress((event.unpacked / event.entries) * 100) : 0;
			this.#setActivity(id, { stage: 'unpack', percent, speed: undefined, secondsLeft: undefined });
			return;
		}
		const at = this.#deps.now?.() ?? performance.now();
		let { speed } = a;
		// A start over (fewer bytes than before) begins a new measure.
		if (a.sample && event.received >= a.sample.received && at > a.sample.at) {
			const measured = ((event.received - a.sample.received) * 1000) / (at - a.sample.at);
			speed = speed === undefined ? measured : speed + SPEED_WEIGHT * (measured - speed);
		} else if (a.sample && event.received < a.sample.received) {
			speed = undefined;
		}
		const total = event.total;
		this.#setActivity(id, {
			stage: event.stage,
			toFetch: event.stage === 'update' && total !== null ? total : undefined,
			percent: total ? roundProgress((event.received / total) * 100) : a.percent,
			speed,
			secondsLeft: total && speed ? (total - event.received) / speed : undefined,
			sample: { at, received: event.received }
		});
	}

	/** Lets the running action of a game's card be stopped by its cancel control, which
	 *  names it `label` ("Annuler la vérification de"): the action's folder, named as for
	 *  an install. */
	offerCancel(game: GameEntry, label: string): void {
		const cancelPath = this.#deps.bridge.installRoot + game.installDir;
		this.#setActivity(game.id, { cancelPath, cancelLabel: label, cancelling: false });
	}

	/** The cancel control of a busy card: ends its action; the card returns to its state. */
	async cancelInstall(game: GameEntry): Promise<void> {
		const a = this.activity.get(game.id);
		if (!a?.cancelPath || a.cancelling) return;
		this.#setActivity(game.id, { cancelling: true });
		try {
			await this.#deps.bridge.invoke('cancel_install', { destPath: a.cancelPath });
		} catch (error) {
			console.error(INSTALL_CANCELLED, error);
		}
	}

	cardState(id: GameId): CardState {
		if (this.updates.get(id) === true) return 'update';
		if (this.installed.get(id) === true) return 'installed';
		return 'available';
	}

	/** The cards on show: offline, only the games that can start without the studio. */
	get shownGames(): GameEntry[] {
		return this.offline ? this.games.filter((game) => this.installed.get(game.id) === true) : this.games;
	}

	isRunning(id: GameId): boolean {
		return this.running.has(id);
	}

	/** The version named by the launcher version document, as the overlay shows it. */
	get offeredLauncherVersion(): string {
		const version = this.launcherUpdate?.version;
		return typeof version === 'string' || typeof version === 'number' ? String(version) : '';
	}

	async runStartup(): Promise<void> {
		const { bridge } = this.#deps;
		this.studioOrigin = bridge.studioOrigin ?? this.#deps.studioOrigin;
		try {
			const windows = await bridge.listWindows();
			const main = windows.find((w) => w.label === 'main') ?? null;
			const splash = windows.find((w) => w.label === 'splashscreen') ?? null;
			this.mainWindow = main;

			await bridge.listen(PROGRESS_EVENT, (event) => {
				if (typeof event.payload === 'number' && Number.isFinite(event.payload)) {
					const percent = roundProgress(event.payload);
					this.#progress = percent;
					// An install's card follows its own event; a check or repair (which sends
					// only this one) shows it on the card whose action started last.
					const id = this.busyGameId;
					if (id !== null && !this.activity.get(id)?.destPath) this.#setActivity(id, { percent });
				}
			});
			await bridge.listen(INSTALL_PROGRESS_EVENT, (event) => this.onInstallProgress(event.payload));

			const outdated = await this.#checkLauncherVersion();
			if (!outdated) await this.#loadCatalogue();

			await this.#deps.sleep(SPLASH_DELAY_MS);
			if (main) await bridge.showWindow(main.label);
			if (splash) await bridge.closeWindow(splash.label);
		} catch (error) {
			console.error(STARTUP_FAILED, error);
		}
	}

	/** True when the studio offers a launcher other than this one. */
	async #checkLauncherVersion(): Promise<boolean> {
		try {
			const text = await this.#deps.bridge.invoke('get_version_json', {
				url: `${this.studioOrigin}${this.#deps.launcherVersionPath}`
			});
			const document = parseLauncherVersion(text);
			if (!document.ok) throw document.error;
			if (document.value.version === launcherVersion) return false;
			this.launcherUpdate = document.value;
			return true;
		} catch (error) {
			console.error(VERSION_CHECK_FAILED, error);
			return false;
		}
	}

	async #loadCatalogue(): Promise<void> {
		const { bridge } = this.#deps;
		let text: string;
		try {
			text = await bridge.invoke('get_games_list', {});
		} catch (error) {
			console.error(CATALOGUE_FAILED, error);
			await this.#loadKeptCatalogue();
			return;
		}
		try {
			const catalogue = parseCatalogue(text);
			if (!catalogue.ok) throw catalogue.error;
			for (const element of catalogue.value.rejected) console.error(ENTRY_LEFT_OUT, element);
			this.games = catalogue.value.games;
			this.#keepCatalogue(catalogue.value.games);
			await this.#checkGames(true);
		} catch (error) {
			console.error(CATALOGUE_FAILED, error);
		}
	}

	/**
	 * The studio cannot be reached: the last catalogue shown, if one was kept, gives the
	 * installed games, which start without it. Nothing is asked of the studio.
	 */
	async #loadKeptCatalogue(): Promise<void> {
		let kept: string | null = null;
		try {
			kept = this.#deps.storage?.getItem(KEPT_CATALOGUE_KEY) ?? null;
		} catch {
			// Storage refused (a private profile): nothing was kept.
		}
		this.offline = true;
		if (kept === null) return;
		const catalogue = parseCatalogue(kept);
		if (!catalogue.ok) return;
		this.games = catalogue.value.games;
		try {
			await this.#checkGames(false);
		} catch (error) {
			console.error(CATALOGUE_FAILED, error);
		}
	}

	#keepCatalogue(games: GameEntry[]): void {
		try {
			this.#deps.storage?.setItem(KEPT_CATALOGUE_KEY, JSON.stringify(games));
		} catch {
			// A full or refused storage only costs the next start without the studio.
		}
	}

	// Whether each game is installed and, with the studio at hand, has an update; one
	// after another, stored together at the end.
	async #checkGames(withUpdates: boolean): Promise<void> {
		const { bridge } = this.#deps;
		const installed = new Map<GameId, boolean>();
		const updates = new Map<GameId, boolean>();
		for (const game of this.games) {
			const found = await bridge.invoke('check_install', {
				installDir: game.installDir,
				exeName: game.exeName
			});
			installed.set(game.id, found);
			if (found && withUpdates) {
				const answer = await bridge.invoke('check_for_update', {
					installDir: game.installDir,
					updateUrl: game.versionUrl
				});
				if (answer !== UP_TO_DATE) updates.set(game.id, true);
			}
		}
		this.installed = installed;
		this.updates = updates;
	}

	/** The card button's action: install, update or launch, by the card's state. */
	async runGameAction(game: GameEntry): Promise<void> {
		const state = this.cardState(game.id);
		await this.runOnCard(game, async () => {
			if (state === 'update') await this.#update(game);
			else if (state === 'installed') await this.#launch(game);
			else await this.#install(game);
		});
	}

	/**
	 * Runs one action of a game's card: the card is busy meanwhile (its progress display
	 * shows `status` from the start when given), a refused folder name or a failure ends in
	 * the alert. Nothing happens while the game already has an action running.
	 */
	async runOnCard(game: GameEntry, body: () => Promise<void>, status?: string): Promise<void> {
		const id = game.id;
		if (this.running.has(id)) return;
		this.running = new Set(this.running).add(id);
		this.activity = new Map(this.activity).set(id, { status: status ?? '', percent: 0 });
		this.busyGameId = id;
		if (status !== undefined) {
			this.progress = 0;
			this.statusText = status;
		}
		try {
			if (!isSingleName(game.installDir)) throw installDirRefusal(game);
			await body();
		} catch (error) {
			// The player asked for it: the card simply returns to its state.
			if (errorText(error) !== INSTALL_CANCELLED) await this.#deps.alert(ACTION_ERROR_PREFIX + errorText(error));
		} finally {
			const running = new Set(this.running);
			running.delete(id);
			this.running = running;
			const activity = new Map(this.activity);
			activity.delete(id);
			this.activity = activity;
			// Another game's action may have taken over the display meanwhile; leave it be.
			if (this.busyGameId === id) {
				this.busyGameId = null;
				this.progress = 0;
				this.statusText = '';
			}
		}
	}

	async #update(game: GameEntry): Promise<void> {
		this.statusText = 'Mise à jour...';
		const version = await this.#deps.bridge.invoke('check_for_update', {
			installDir: game.installDir,
			updateUrl: game.versionUrl
		});
		// Already current since start-up: nothing to reinstall.
		if (version !== UP_TO_DATE) await this.#runInstall(game, version, CANCEL_UPDATE_LABEL);
		this.updates = withFlag(this.updates, game.id, false);
	}

	async #launch(game: GameEntry): Promise<void> {
		this.statusText = 'Lancement...';
		await this.#deps.bridge.invoke('launch_game', {
			installDir: game.installDir,
			exeName: game.exeName
		});
	}

	async #install(game: GameEntry): Promise<void> {
		this.statusText = 'Installation...';
		const text = await this.#deps.bridge.invoke('get_version_json', { url: game.versionUrl });
		const version = parseGameVersion(text);
		if (!version.ok) throw version.error;
		await this.#runInstall(game, version.value, CANCEL_INSTALL_LABEL);
		this.installed = withFlag(this.installed, game.id, true);
	}

	async #runInstall(game: GameEntry, version: string, cancelLabel: string): Promise<void> {
		const destPath = this.#deps.bridge.installRoot + game.installDir;
		this.#setActivity(game.id, { destPath, cancelPath: destPath, cancelLabel });
		await this.#deps.bridge.invoke('install_game', { url: game.gameUrl, destPath, version });
	}

	/** The overlay's button. On success the launcher ends, so only a failure answers. */
	async updateLauncher(): Promise<void> {
		if (this.launcherUpdateRunning || !this.launcherUpdate) return;
		this.launcherUpdateRunning = true;
		this.launcherUpdateError = '';
		try {
			const { url } = this.launcherUpdate;
			if (typeof url !== 'string') throw "le document de version du launcher n'indique pas d'adresse";
			await this.#deps.bridge.invoke('update_launcher', { url });
		} catch (error) {
			this.launcherUpdateError = LAUNCHER_UPDATE_FAILED + errorText(error);
		} finally {
			this.launcherUpdateRunning = false;
		}
	}

	minimize(): void {
		if (this.mainWindow) this.#deps.bridge.minimizeWindow(this.mainWindow.label).catch(() => {});
	}

	close(): void {
		if (this.mainWindow) this.#deps.bridge.closeWindow(this.mainWindow.label).catch(() => {});
	}
}

/** The alert's text for an install folder that is not one plain name. */
export function installDirRefusal(game: GameEntry): string {
	return `Nom de dossier d'installation refusé : « ${String(game.installDir)} »`;
}
