// Shows whether the mail engine answered, so a build without the web interface still says
// something useful.
const status = document.getElementById("engine-status");
const shell = window.__VELMORA__;

async function show() {
  if (!shell) {
    status.textContent = "This page is not running inside the desktop program.";
    status.className = "failed";
    return;
  }
  try {
    const engine = await shell.invoke("engine");
    const answer = await fetch(`${engine.url}/accounts`, { headers: { Authorization: `Bearer ${engine.token}` } });
    const accounts = answer.ok ? await answer.json() : [];
    status.textContent = `The mail engine is running with ${accounts.length} account(s).`;
    status.className = "ready";
  } catch (err) {
    status.textContent = `The mail engine is not available: ${err}`;
    status.className = "failed";
  }
}

show();
