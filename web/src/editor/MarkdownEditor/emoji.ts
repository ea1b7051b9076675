/** The emoji panel's five categories, in order. */
const split = (list: string) => list.split(" ");

export const EMOJI_CATEGORIES: readonly { name: string; emojis: readonly string[] }[] = [
  {
    name: "表情",
    emojis: split(
      "😀 😃 😄 😁 😅 😂 🤣 😊 😇 🙂 😉 😌 😍 🥰 😘 😗 😋 😛 😜 🤪 😝 🤑 🤗 🤭 🤫 🤔 🤐 🤨 😐 😑 😶 😏 😒 🙄 😬 🤥 😪 😴 🤤 😷 🤒 🤕 🤢 🤮 🥴 😵 🤯 🥺 😢 😭",
    ),
  },
  {
    name: "手势",
    emojis: split("👍 👎 👌 ✌️ 🤞 🤟 🤘 🤙 👋 🤚 🖐️ ✋ 🖖 👏 🙌 🤲 🙏 💪 ✍️ 🤝 👊 ✊ 🤛 🤜 👆 👇 👉 👈 🖕 🤏"),
  },
  {
    name: "符号",
    emojis: split("❤️ 🧡 💛 💚 💙 💜 🖤 🤍 🤎 💔 ❣️ 💕 💞 💓 💗 💖 💘 💝 💟 ☮️ ✝️ ☪️ 🕉️ ☸️ ✡️ 🔯 🕎 ☯️ ☦️ 🛐"),
  },
  {
    name: "活动",
    emojis: split("⚽ 🏀 🏈 ⚾ 🥎 🎾 🏐 🏉 🥏 🎱 🪀 🏓 🏸 🏒 🏑 🥍 🏏 🎿 ⛷️ 🏂 🪂 🏋️ 🤼 🤸 ⛹️ 🤺 🤾 🏌️ 🏇 🧘"),
  },
  {
    name: "物品",
    emojis: split("💻 🖥️ ⌨️ 🖨️ 🖱️ 📱 📲 📞 ☎️ 📟 📠 🔋 🔌 💡 🔦 🕯️ 📖 📚 📝 ✏️ 🖊️ 🖋️ ✒️ 📌 📍 📎 🖇️ 📏 📐 ✂️"),
  },
];
