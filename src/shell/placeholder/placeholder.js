// Stand-in for the library page until the real one is built: hands over from the splash
// window to the main window once the studio has answered, and wires the title bar.
const shell = window.__VELMORA__;
const status = document.getElementById('status');

async function start() {
  const windows = await shell.window.list();
  const has = (label) => windows.some((w) => w.label === label);
  try {
    const text = await shell.invoke('get_version_json', { url: `${shell.studioOrigin}/launcher_version.json` });
    status.textContent = `Version du launcher : ${JSON.parse(text).version}`;
  } catch (error) {
    console.error('Impossible de vérifier la version du launcher', error);
    status.textContent = 'Studio injoignable';
  }
  if (has('main')) await shell.window.show('main');
  if (has('splashscreen')) await shell.window.close('splashscreen');
}

document.getElementById('minimize').addEventListener('click', () => shell.window.minimize('main').catch(() => {}));
document.getElementById('close').addEventListener('click', () => shell.window.close('main').catch(() => {}));
start().catch((error) => console.error("Erreur critique d'initialisation", error));
