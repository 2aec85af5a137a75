// A name that may stand for exactly one folder or file directly inside another, the same
// rule as the native side's on every system: nothing that a Windows file name may not hold,
// no way to climb out, and nothing Win32 would read otherwise (a trailing dot or space is
// dropped, so "Game." is "Game" and "..." the parent; device names are devices anywhere).
const FORBIDDEN = /[\u0000-\u001f"\\/:*?<>|]/;
const DEVICE = /^(CON|PRN|AUX|NUL|CONIN\$|CONOUT\$|(COM|LPT)[0-9\u00b9\u00b2\u00b3]) *(\.|$)/i;

export function isSingleName(value: unknown): value is string {
	return (
		typeof value === 'string' &&
		value !== '' &&
		!value.endsWith('.') &&
		!value.endsWith(' ') &&
		!FORBIDDEN.test(value) &&
		!DEVICE.test(value)
	);
}
