// Start-up: connect through the document SDK, open the workbook, show it, and
// answer saves and the agents' operations. Everything about the workbook
// itself lives in session.js, which runs without a page too.
import { connect } from "/_quillmere/document-sdk.js";
import { openWorkbook } from "./session.js";
import { hasCompressionStreams, TOO_OLD } from "./zip.js";
import { Grid } from "./grid.js";

const OPERATIONS = ["list-sheets", "read-range", "set-cells"];

function applyContext(context) {
  const root = document.documentElement;
  if (context.theme) root.dataset.theme = context.theme;
  for (const [name, value] of Object.entries(context.colors || {})) {
    if (value) root.style.setProperty("--" + name.replace(/[A-Z]/g, (c) => "-" + c.toLowerCase()), value);
  }
}

async function start() {
  const client = await connect();
  applyContext(client.context);
  client.onContextChange(applyContext);
  if (!hasCompressionStreams()) {
    client.reportError(TOO_OLD);
    return;
  }
  const edit = Boolean(client.capabilities.edit);
  let session;
  try {
    session = await openWorkbook(await client.read(), { edit });
  } catch (err) {
    client.reportError(err);
    return;
  }
  const grid = new Grid(document.getElementById("app"), session);
  const follow = (s) => s.onChange(() => {
    grid.refresh();
    client.setDirty(s.dirty);
  });
  let unfollow = follow(session);

  client.onSave(() => session.save());
  for (const name of OPERATIONS) client.onOperation(name, (args) => session.runOperation(name, args));
  // A new version from outside replaces what is shown, unless the user has unsaved changes.
  client.onDocumentChange(async () => {
    if (session.dirty) return;
    try {
      const next = await openWorkbook(await client.read(), { edit });
      unfollow();
      session = next;
      grid.session = next;
      unfollow = follow(next);
      grid.refresh();
    } catch (err) {
      client.reportError(err);
    }
  });
  client.ready();
}

start().catch((err) => console.error(err));
