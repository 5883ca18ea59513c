// Who asks: one name per asker on every surface, the same the program gives its toast, so the
// person who clicks "orders asks: …" finds "orders" on the prompt it opens.

/** The last folder of a working folder ("/home/me/orders/" and "D:\\work\\orders" give "orders"). */
export function lastFolder(path) {
  const trimmed = String(path).replace(/[/\\]+$/, '');
  const cut = Math.max(trimmed.lastIndexOf('/'), trimmed.lastIndexOf('\\'));
  return cut < 0 ? trimmed : trimmed.slice(cut + 1);
}

const named = (text) => typeof text === 'string' && text !== '';

/**
 * The name of a prompt's asker: its session's project (`session`, when listed), else the project
 * it came with, else the last folder of the agent's working folder, else "Agent".
 */
export function askerName(item, session) {
  if (named(session?.project)) return session.project;
  if (named(item.project)) return item.project;
  const folder = named(item.context) ? lastFolder(item.context) : '';
  return folder !== '' ? folder : 'Agent';
}
