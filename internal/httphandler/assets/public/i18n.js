(function () {
  var lang = (navigator.language || "en").split("-")[0];
  fetch("../assets/i18n/" + lang + ".json").then(function (r) {
    if (!r.ok) return;
    return r.json().then(function (table) {
      document.querySelectorAll("[data-i18n]").forEach(function (el) {
        var text = el.textContent.trim();
        if (Object.prototype.hasOwnProperty.call(table, text)) el.textContent = table[text];
      });
    });
  }).catch(function () {});
})();
