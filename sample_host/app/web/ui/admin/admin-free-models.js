// Admin page: the free models of the keyless gateway and what they accept.
(function () {
  "use strict";

  const visionTipOk = "Accepts images: analyze-image can use this model";
  const visionTipNo = "Text only: images are not sent to this model";

  function imageBadge(model) {
    // Older servers send no image_ok; fall back to the model's input_modes.
    const image_ok = typeof model.image_ok === "boolean"
      ? model.image_ok
      : Array.isArray(model.input_modes) && model.input_modes.includes("image");
    const badge = document.createElement("span");
    badge.className = image_ok ? "badge badge-image" : "badge badge-text";
    badge.textContent = image_ok ? "image" : "text";
    badge.title = image_ok ? visionTipOk : visionTipNo;
    return badge;
  }

  function row(model) {
    const tr = document.createElement("tr");
    const name = document.createElement("td");
    name.textContent = model.name;
    const modes = document.createElement("td");
    modes.appendChild(imageBadge(model));
    const state = document.createElement("td");
    state.textContent = model.in_library ? "added" : "";
    tr.append(name, modes, state);
    return tr;
  }

  async function load() {
    const body = document.querySelector("#free-models tbody");
    const resp = await fetch("/api/free-models");
    if (!resp.ok) {
      body.textContent = "Could not load free models (" + resp.status + ")";
      return;
    }
    const models = await resp.json();
    body.replaceChildren(...models.map(row));
  }

  document.addEventListener("DOMContentLoaded", load);
})();
