// What players expect of a launcher beside installing, updating and starting: checking a
// game's files and mending them, showing its folder, removing it. Each runs like a card
// action: the card is busy, its progress display shows the check, and a failure ends in
// the launcher's alert with the usual prefix.
import type { Bridge } from './bridge';
import {
	ACTION_ERROR_PREFIX,
	errorText,
	installDirRefusal,
	sizeText,
	type GameEntry,
	type GameId,
	type Launcher
} from './launcher.svelte';
import { isSingleName } from './single-name';

export const VERIFY_LABEL = 'Vérifier les fichiers';
export const REPAIR_LABEL = 'Réparer';
export const OPEN_FOLDER_LABEL = 'Ouvrir le dossier';
export const UNINSTALL_LABEL = 'Désinstaller';
export const VERIFYING = 'Vérification...';
export const REPAIRING = 'Réparation...';
export const UNINSTALLING = 'Désinstallation...';
export const CANCEL_VERIFY_LABEL = 'Annuler la vérification de';
export const CANCEL_REPAIR_LABEL = 'Annuler la réparation de';

export interface MaintenanceDeps {
	bridge: Bridge;
	/** The launcher's modal message; resolves once dismissed. */
	alert(message: string): void | Promise<void>;
	/** A question whose agreeing button reads `action`; true when the player picks it. */
	confirm(message: string, action: string, danger?: boolean): boolean | Promise<boolean>;
}

/** What verify_game found: the damaged entries and the bytes a repair downloads. */
export interface VerifyReport {
	damaged: string[];
	compressedSize: number;
}

export function parseVerifyReport(text: string): VerifyReport {
	const value: unknown = JSON.parse(text);
	if (typeof value === 'object' && value !== null) {
		const { damaged, compressedSize } = value as Record<string, unknown>;
		if (Array.isArray(damaged) && damaged.every((n) => typeof n === 'string') && typeof compressedSize === 'number') {
			return { damaged, compressedSize };
		}
	}
	throw `Réponse inattendue de verify_game : ${text}`;
}

export { sizeText };

export function soundText(game: GameEntry): string {
	return `Tous les fichiers de « ${game.name} » sont intacts.`;
}

export function repairedText(game: GameEntry): string {
	return `Réparation de « ${game.name} » terminée : tous ses fichiers sont intacts.`;
}

export function damagedText(game: GameEntry, report: VerifyReport): string {
	const count = report.damaged.length;
	const files = count === 1 ? '1 fichier endommagé' : `${count} fichiers endommagés`;
	return `${files} dans « ${game.name} » (${sizeText(report.compressedSize)} à télécharger). Réparer maintenant ?`;
}

export function uninstallQuestion(game: GameEntry): string {
	return `Désinstaller « ${game.name} » ? Tous ses fichiers seront supprimés.`;
}

export class GameMaintenance {
	/** Games whose last check found damage not yet repaired; the menu offers "Réparer". */
	damaged = $state.raw(new Map<GameId, VerifyReport>());

	readonly #launcher: Launcher;
	readonly #deps: MaintenanceDeps;

	constructor(launcher: Launcher, deps: MaintenanceDeps) {
		this.#launcher = launcher;
		this.#deps = deps;
	}

	/** Checks the files; damage found is offered for repair at once. */
	verify(game: GameEntry): Promise<void> {
		return this.#run(game, VERIFYING, async () => {
			this.#launcher.offerCancel(game, CANCEL_VERIFY_LABEL);
			const report = parseVerifyReport(
				await this.#deps.bridge.invoke('verify_game', { installDir: game.installDir, url: game.gameUrl })
			);
			this.#setDamage(game.id, report.damaged.length > 0 ? report : null);
			if (report.damaged.length === 0) {
				await this.#deps.alert(soundText(game));
				return;
			}
			if (await this.#deps.confirm(damagedText(game, report), REPAIR_LABEL)) await this.#repair(game);
		});
	}

	repair(game: GameEntry): Promise<void> {
		return this.#run(game, REPAIRING, () => this.#repair(game));
	}

	/** Removes the game after the player agrees; the card then offers "Installer". */
	async uninstall(game: GameEntry): Promise<void> {
		if (this.#launcher.isRunning(game.id)) return;
		if (!(await this.#deps.confirm(uninstallQuestion(game), UNINSTALL_LABEL, true))) return;
		await this.#run(game, UNINSTALLING, async () => {
			await this.#deps.bridge.invoke('uninstall_game', { installDir: game.installDir });
			const installed = new Map(this.#launcher.installed);
			installed.set(game.id, false);
			this.#launcher.installed = installed;
			const updates = new Map(this.#launcher.updates);
			updates.delete(game.id);
			this.#launcher.updates = updates;
			this.#setDamage(game.id, null);
		});
	}

	/** Shows the folder in the file manager; only a failure is seen on the page. */
	async openFolder(game: GameEntry): Promise<void> {
		try {
			if (!isSingleName(game.installDir)) throw installDirRefusal(game);
			await this.#deps.bridge.invoke('open_install_folder', { installDir: game.installDir });
		} catch (error) {
			await this.#deps.alert(ACTION_ERROR_PREFIX + errorText(error));
		}
	}

	async #repair(game: GameEntry): Promise<void> {
		const launcher = this.#launcher;
		launcher.statusText = REPAIRING;
		launcher.progress = 0;
		launcher.offerCancel(game, CANCEL_REPAIR_LABEL);
		await this.#deps.bridge.invoke('repair_game', { installDir: game.installDir, url: game.gameUrl });
		this.#setDamage(game.id, null);
		await this.#deps.alert(repairedText(game));
	}

	#setDamage(id: GameId, report: VerifyReport | null): void {
		const damaged = new Map(this.damaged);
		if (report) damaged.set(id, report);
		else damaged.delete(id);
		this.damaged = damaged;
	}

	// The card's busy state, as its own button's action keeps it.
	#run(game: GameEntry, status: string, body: () => Promise<void>): Promise<void> {
		return this.#launcher.runOnCard(game, body, status);
	}
}
