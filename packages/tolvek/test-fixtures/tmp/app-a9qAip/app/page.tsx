import a from "../components/a/box.module.css";
import b from "../components/b/box.module.css";
export default function Page() { return <p id="p" className={`${a.title} ${b.title}`}>x</p>; }
