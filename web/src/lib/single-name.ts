// A name that may stand for exactly one folder or file directly inside another:
// nothing that a Windows file name may not hold, and no way to climb out.
const FORBIDDEN = /[\u0000-\u001f"\\/:*?<>|]/;

export function isSingleName(value: unknown): value is string {
	return typeof value === 'string' && value !== '' && value !== '.' && value !== '..' && !FORBIDDEN.test(value);
}
