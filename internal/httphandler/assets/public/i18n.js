(function () {
  var lang = (navigator.language || "en").split("-")[0];
  fetch("../assets/i18n/" + lang + ".json").then(function (r) {
    if (!r.ok) return;
    return r.json().then(function (table) {
      // The page's language and direction follow its translation.
      document.documentElement.lang = lang;
      if (["ar", "fa", "he", "ur"].indexOf(lang) >= 0) document.documentElement.dir = "rtl";
      document.querySelectorAll("[data-i18n]").forEach(function (el) {
        var text = el.textContent.trim();
        if (Object.prototype.hasOwnProperty.call(table, text)) el.textContent = table[text];
      });
    });
  }).catch(function () {});
})();
