// The page's own question box. The engine's confirm cannot name its action or make
// "Annuler" the default, and a question that deletes files must do both.

export const CANCEL_LABEL = 'Annuler';

export interface Question {
	message: string;
	/** The label of the button that agrees, saying what it does ("Désinstaller"). */
	action: string;
	/** The action deletes something: its button is drawn in the close button's red. */
	danger: boolean;
	answer(yes: boolean): void;
}

export class Dialogs {
	/** The question on screen, if any; the next ones wait their turn. */
	question = $state.raw<Question | null>(null);
	#waiting: Question[] = [];

	/** Resolves true when the player picks `action`, false on "Annuler" or Escape. */
	confirm(message: string, action: string, danger = false): Promise<boolean> {
		return new Promise((resolve) => {
			const question: Question = {
				message,
				action,
				danger,
				answer: (yes) => {
					if (this.question !== question) return;
					this.question = this.#waiting.shift() ?? null;
					resolve(yes);
				}
			};
			if (this.question) this.#waiting.push(question);
			else this.question = question;
		});
	}
}
