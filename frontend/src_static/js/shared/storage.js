// JSON objects in the browser's storage. Anything unreadable counts as an empty object.

export function readObject(key, storage = localStorage) {
  try {
    const value = JSON.parse(storage.getItem(key));
    return value && typeof value === 'object' ? value : {};
  } catch {
    return {};
  }
}

export function updateObject(key, changes, storage = localStorage) {
  storage.setItem(key, JSON.stringify({ ...readObject(key, storage), ...changes }));
}
