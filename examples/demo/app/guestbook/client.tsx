// Runs in the browser only: focuses the message box when the page opens.
const input = document.querySelector<HTMLInputElement>("input[name=message]");
input?.focus();
