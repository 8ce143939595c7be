export function App() {
  return <main>Corvane</main>;
}
